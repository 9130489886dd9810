// The page's way to the native side: invoke(command, args) → Promise. The web view's bridge
// script defines window.__TOVIK__.invoke before any page script runs.
export function invoke(command, args = {}) {
  const bridge = window.__TOVIK__;
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject(new Error("the native bridge is not available"));
  }
  return bridge.invoke(command, args);
}

export const headless = () => window.__TOVIK_CLI__ || null;
