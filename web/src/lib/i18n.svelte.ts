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
  signOut: { th: 'ออกจากระบบ', en: 'Sign out' },
  search: { th: 'ค้นหา', en: 'Search' },
  searchHint: { th: 'ชื่อเพลงหรือศิลปิน', en: 'Song or artist' },
  noMatches: { th: 'ไม่พบเพลงที่ตรงกัน', en: 'No songs match' },
  aboutTrack: { th: 'ดูเพลง', en: 'Open song' },
  trackMissing: { th: 'ไม่พบเพลงนี้', en: 'This song isn’t here' },
  trackFailed: { th: 'โหลดเพลงนี้ไม่สำเร็จ', en: 'Could not load this song.' },
  notFound: { th: 'ไม่พบหน้านี้', en: 'Page not found' },
  pageFailed: { th: 'หน้านี้เปิดไม่สำเร็จ', en: 'This page could not open' },
  goHome: { th: 'กลับหน้าแรก', en: 'Back to home' }
} as const satisfies Record<string, Record<Language, string>>;

export type TextKey = keyof typeof TEXTS;

/** The text in the current language (reactive where the language is read). */
export function t(key: TextKey): string {
  return TEXTS[key][language.current];
}
