// The router's next behaviours, taken now so that it logs no warnings about them (no relative link
// under a splat route depends on the old ones).
export const ROUTER_FUTURE = {
  v7_relativeSplatPath: true,
  v7_fetcherPersist: true,
  v7_normalizeFormMethod: true,
  v7_partialHydration: true,
  v7_skipActionErrorRevalidation: true,
} as const;

export const PROVIDER_FUTURE = { v7_startTransition: true } as const;
