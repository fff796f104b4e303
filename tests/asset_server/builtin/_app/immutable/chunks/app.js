export const builtin = 1;
