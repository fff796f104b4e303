// The client speaks Thai first, English on request.
import { readItem, writeItem } from '$lib/storage';

export type Language = 'th' | 'en';
const KEY = 'qn-language';

function stored(): Language {
  return readItem('localStorage', KEY) === 'en' ? 'en' : 'th';
}

class LanguageStore {
  current = $state<Language>('th');

  /** Takes the saved choice; called once the page runs in a browser. */
  load(): void {
    this.current = stored();
    this.apply();
  }

  set(language: Language): void {
    this.current = language;
    writeItem('localStorage', KEY, language);
    this.apply();
  }

  private apply(): void {
    if (typeof document !== 'undefined') document.documentElement.lang = this.current;
  }
}

export const language = new LanguageStore();

const TEXTS = {
  home: { th: 'หน้าแรก', en: 'Home' },
  settings: { th: 'ตั้งค่า', en: 'Settings' },
  tagline: { th: 'ฟังเพลง คุย และแบ่งปันกับเพื่อน', en: 'Listen, chat and share with friends' },
  hello: { th: 'สวัสดี', en: 'Hello' },
  trending: { th: 'เพลงมาแรง', en: 'Trending' },
  loading: { th: 'กำลังโหลด…', en: 'Loading…' },
  empty: { th: 'ยังไม่มีเพลง', en: 'No songs yet' },
  loadFailed: { th: 'โหลดไม่สำเร็จ ลองใหม่อีกครั้ง', en: 'Could not load. Try again.' },
  retry: { th: 'ลองใหม่', en: 'Try again' },
  play: { th: 'เล่น', en: 'Play' },
  pause: { th: 'หยุดชั่วคราว', en: 'Pause' },
  next: { th: 'เพลงถัดไป', en: 'Next song' },
  previous: { th: 'เพลงก่อนหน้า', en: 'Previous song' },
  nothingPlaying: { th: 'ยังไม่ได้เล่นเพลง', en: 'Nothing playing' },
  language: { th: 'ภาษา', en: 'Language' },
  account: { th: 'บัญชี', en: 'Account' },
  signedOut: { th: 'ยังไม่ได้เข้าสู่ระบบ', en: 'Not signed in' },
  signOut: { th: 'ออกจากระบบ', en: 'Sign out' }
} as const satisfies Record<string, Record<Language, string>>;

export type TextKey = keyof typeof TEXTS;

/** The text in the current language (reactive where the language is read). */
export function t(key: TextKey): string {
  return TEXTS[key][language.current];
}
