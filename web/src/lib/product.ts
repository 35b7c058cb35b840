// Addresses set when the interface is built (VITE_TESVANI_* variables); empty means none.
export const PRODUCT = {
  helpUrl: (import.meta.env.VITE_TESVANI_HELP_URL as string | undefined) ?? "",
  website: (import.meta.env.VITE_TESVANI_WEBSITE as string | undefined) ?? "",
  feedback: (import.meta.env.VITE_TESVANI_FEEDBACK_EMAIL as string | undefined) ?? "",
};
