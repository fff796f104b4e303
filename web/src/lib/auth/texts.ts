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
  close: { th: 'ปิด', en: 'Close' },
  or: { th: 'หรือ', en: 'or' },
  emailCode: { th: 'รหัสทางอีเมล', en: 'Email code' },
  password: { th: 'รหัสผ่าน', en: 'Password' },
  email: { th: 'อีเมล', en: 'Email' },
  humanCheck: { th: 'ยืนยันว่าคุณไม่ใช่บอท', en: 'Confirm you are human' },
  sendCode: { th: 'ส่งรหัส', en: 'Send code' },
  codeSent: { th: 'ส่งรหัสไปที่ {email} แล้ว', en: 'We sent a code to {email}.' },
  code: { th: 'รหัสจากอีเมล', en: 'Code from the email' },
  otherEmail: { th: 'ใช้อีเมลอื่น', en: 'Use another email' },
  submit: { th: 'เข้าสู่ระบบ', en: 'Sign in' },
  sendFailed: { th: 'ส่งรหัสไม่สำเร็จ กรุณาลองอีกครั้ง', en: 'Could not send the code. Please try again.' }
} as const satisfies Record<string, Record<Language, string>>;

export type SignInText = keyof typeof TEXTS;

export function signInText(key: SignInText, language: Language): string {
  return TEXTS[key][language === 'th' ? 'th' : 'en'];
}
