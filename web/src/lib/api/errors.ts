/** An answer outside 2xx, with what the service said about it. */
export class ApiError extends Error {
  readonly status: number;
  readonly code?: string;
  readonly perk?: string;

  constructor(status: number, message: string, code?: string, perk?: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    if (code !== undefined) this.code = code;
    if (perk !== undefined) this.perk = perk;
  }
}

export class TimeoutError extends Error {
  constructor() {
    super('The request timed out');
    this.name = 'TimeoutError';
  }
}

/** Builds the error for an answer from its status, status text and body text. */
export function apiErrorFrom(status: number, statusText: string, body: string): ApiError {
  let parsed: Record<string, unknown> | null = null;
  try {
    const value: unknown = JSON.parse(body);
    if (value && typeof value === 'object' && !Array.isArray(value)) parsed = value as Record<string, unknown>;
  } catch {
    parsed = null;
  }
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);
  const message = text(parsed?.error) ?? text(parsed?.message) ?? (body.trim() || statusText || `HTTP ${status}`);
  return new ApiError(status, message, text(parsed?.code), text(parsed?.perk));
}
