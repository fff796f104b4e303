// The sign-in dialog's texts; Thai unless the page speaks English.
import type { Language } from '$lib/i18n.svelte';

const TEXTS = {
  signIn: { th: 'เข้าสู่ระบบ', en: 'Sign in' },
  title: { th: 'เข้าสู่ระบบ QN VARNOLT', en: 'Sign in to QN VARNOLT' },
  google: { th: 'ดำเนินการต่อด้วย Google', en: 'Continue with Google' },
  apple: { th: 'ดำเนินการต่อด้วย Apple', en: 'Continue with Apple' },
  connecting: { th: 'กำลังเชื่อมต่อ…', en: 'Connecting…' },
  inBrowser: { th: 'เข้าสู่ระบบให้เสร็จในเบราว์เซอร์ แล้วกลับมาที่แอป', en: 'Finish signing in in your browser, then come back to the app.' },
  failed: { th: 'เข้าสู่ระบบไม่สำเร็จ กรุณาลองอีกครั้ง', en: 'Could not sign in. Please try again.' },
  close: { th: 'ปิด', en: 'Close' }
} as const satisfies Record<string, Record<Language, string>>;

export type SignInText = keyof typeof TEXTS;

export function signInText(key: SignInText, language: Language): string {
  return TEXTS[key][language === 'th' ? 'th' : 'en'];
}
