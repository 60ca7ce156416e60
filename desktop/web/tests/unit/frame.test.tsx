import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { ApiClient } from "../../services/api-client";
import { SignedInFrame, type FrameProps } from "../../screens/AppRoot";
import { avatarLetter } from "../../screens/AccountMenu";
import { httpsLinkOpener } from "../../screens/TessaryHost";

afterEach(cleanup);

const noop = () => undefined;
const frame = (extra: Partial<FrameProps> = {}): FrameProps => ({
  status: "authenticated",
  user: null,
  error: null,
  busy: false,
  onLogin: noop,
  onCancel: noop,
  onLogout: noop,
  version: "0.8.1",
  modelAccessClient: null,
  ...extra,
});

/** A console client whose balance reads answer in the order the test releases them. */
function balanceApi() {
  const pending: { resolve: (balance: number) => void; signal?: AbortSignal }[] = [];
  const api = {
    request: (_path: string, init: { signal?: AbortSignal }) =>
      new Promise((resolve, reject) => {
        init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        pending.push({ resolve: (balance) => resolve({ currency: "USD", balance, used: 0, generated_at: "2025-01-01T00:00:00Z" }), signal: init.signal });
      }),
  } as unknown as ApiClient;
  return { api, pending };
}

const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

describe("signed-in frame", () => {
  it("names an anonymous account and shows the preparing text without a model access client", () => {
    render(<SignedInFrame {...frame()} />);
    expect(screen.getByRole("button", { name: "账户" }).textContent).toContain("·");
    expect(screen.getByText("正在准备你的模型服务…")).toBeTruthy();
    expect(screen.queryByText("使用教程")).toBeNull();
  });

  it("shows a negative balance in the warning colour and keeps only the newest read", async () => {
    const { api, pending } = balanceApi();
    render(<SignedInFrame {...frame({ api, user: { subject: "u", email: "lin@example.test" } })} />);
    expect(screen.getByRole("button", { name: "账户 lin@example.test" })).toBeTruthy();
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(pending).toHaveLength(2);
    expect(pending[0].signal?.aborted).toBe(true);
    pending[1].resolve(-3.456);
    pending[0].resolve(99);
    await flush();
    const amount = screen.getByText("-$3.46");
    expect(amount.className).toContain("negative");
  });

  it.each([
    [" lin ", "L"],
    ["", "·"],
    [undefined, "·"],
    ["林", "林"],
  ])("avatar letter of %j is %s", (name, letter) => {
    expect(avatarLetter(name)).toBe(letter);
  });
});

describe("link opener of the tool page", () => {
  it("opens only https links and swallows failures", async () => {
    const opened: string[] = [];
    const open = httpsLinkOpener(async (url) => {
      opened.push(url);
      throw new Error("no browser");
    });
    open("http://example.test/");
    open("javascript:alert(1)");
    open("https://github.com/x/releases/latest");
    await flush();
    expect(opened).toEqual(["https://github.com/x/releases/latest"]);
  });
});
