// A stand-in for the native shell's bridge. It installs `__VANTREL_HOST__` on a window and hands every
// command to `call`, which answers {ok: true, value} or {ok: false, error}; a failure is rejected with
// the error value itself, as the shell rejects with a bare code text or a wire-error object.
// `__vantrelHostEmit(event, payload)` delivers a host event to the page's listeners.
//
// Page tests bundle this file and inject it with page.addInitScript, wiring `call` to a binding that
// the test exposes; unit tests install it on jsdom's window with an in-process backend.

export type HostAnswer = { ok: true; value: unknown } | { ok: false; error: unknown };
export type HostCall = (cmd: string, args: Record<string, unknown>) => Promise<HostAnswer>;

interface FakeHostWindow {
  __VANTREL_HOST__?: unknown;
  __vantrelHostEmit?: (event: string, payload: unknown) => void;
}

export function installFakeHost(target: FakeHostWindow, call: HostCall): void {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  target.__VANTREL_HOST__ = {
    async invoke(cmd: string, args?: Record<string, unknown>) {
      const answer = await call(cmd, args ?? {});
      if (answer.ok) return answer.value;
      throw answer.error;
    },
    async listen(event: string, handler: (payload: unknown) => void) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
  };
  target.__vantrelHostEmit = (event, payload) => {
    for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
  };
}
