import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { FakeHostBackend } from "../fake-host-backend";
import { CONSOLE, FakeConsole, FakeProvider, Rig, SSO } from "./harness";

const rig = new Rig();
beforeAll(() => rig.start());
afterAll(() => rig.stop());

function fresh() {
  rig.provider = new FakeProvider();
  rig.console = new FakeConsole();
  const old = rig.backend;
  rig.backend = new FakeHostBackend((old as unknown as { options: ConstructorParameters<typeof FakeHostBackend>[0] }).options);
}

/** Clicks the sign-in button and returns the authorization request the browser was sent to. */
async function startSignIn(page: Page): Promise<{ state: string; nonce: string; entry: URL }> {
  const opened = rig.backend.nextOpened();
  await page.getByRole("button", { name: "登录", exact: true }).click();
  const entry = new URL(await opened);
  const authorization = new URL(entry.searchParams.get("continue")!);
  return { state: authorization.searchParams.get("state")!, nonce: authorization.searchParams.get("nonce")!, entry };
}

async function signIn(page: Page): Promise<void> {
  await page.goto(rig.appOrigin);
  const { state, nonce } = await startSignIn(page);
  rig.provider.codes.set(`code-${state}`, nonce);
  await rig.deepLink(page, `vantrel://auth/callback?code=code-${state}&state=${state}`);
  await page.getByRole("button", { name: /^账户/ }).waitFor();
}

const tokens = () => JSON.parse(rig.backend.credentials.get("tokens") ?? "null");

describe("sign-in in the desktop page", () => {
  it("signs in through the opener and a deep link, restores after reload, refreshes, and signs out with revocation", async () => {
    fresh();
    const { page, context } = await rig.page();
    await page.goto(rig.appOrigin);
    const { state, nonce, entry } = await startSignIn(page);
    expect(entry.origin + entry.pathname).toBe(`${CONSOLE}/sso/entry`);
    expect(rig.backend.credentials.has("pending")).toBe(true);
    await page.getByText("在浏览器里完成登录").waitFor();

    rig.provider.codes.set("code-1", nonce);
    await rig.deepLink(page, `vantrel://auth/callback?code=code-1&state=${state}`);
    await page.getByRole("button", { name: "账户 lin" }).waitFor();
    expect(tokens()).toMatchObject({ accessToken: "at-1", refreshToken: "rt-1", tokenType: "Bearer" });
    expect(rig.backend.credentials.has("pending")).toBe(false);
    // Inside the host the signed-in frame shows the tool connection page, with the balance in the header.
    await page.getByRole("heading", { name: "接入工具" }).waitFor();
    await page.getByText("$12.50").first().waitFor();
    await expect.poll(() => rig.console.accessRequests.length).toBeGreaterThan(0);
    expect(rig.console.accessRequests[0].auth).toBe("Bearer at-1");
    // Every service request left through the host, none from the page itself.
    expect(rig.backend.httpLog.every((r) => r.url.startsWith(SSO) || r.url.startsWith(CONSOLE))).toBe(true);

    // Restore after a reload: no new sign-in, no token request.
    const grants = rig.provider.grants.length;
    await page.reload();
    await page.getByRole("button", { name: /^账户/ }).waitFor();
    expect(rig.provider.grants.length).toBe(grants);

    // Stale tokens are refreshed at restore, keeping the refresh token when none comes back.
    rig.backend.credentials.set("tokens", JSON.stringify({ ...tokens(), expiresAt: Date.now() + 30000 }));
    await page.reload();
    await page.getByRole("button", { name: /^账户/ }).waitFor();
    await expect.poll(() => tokens()?.accessToken).toBe("at-2");
    expect(rig.provider.grants.at(-1)!.get("grant_type")).toBe("refresh_token");

    await page.getByRole("button", { name: /^账户/ }).click();
    await page.getByRole("menuitem", { name: /退出登录/ }).click();
    await page.getByRole("button", { name: "登录", exact: true }).waitFor();
    expect(rig.console.logouts).toEqual(["Bearer at-2"]);
    expect(rig.provider.revoked).toEqual(["rt-2"]);
    expect(rig.backend.credentials.has("tokens")).toBe(false);
    await context.close();
  });

  it("completes a callback that was waiting when the page started", async () => {
    fresh();
    const { page, context } = await rig.page();
    await page.goto(rig.appOrigin);
    const { state, nonce } = await startSignIn(page);
    rig.provider.codes.set("code-cold", nonce);
    rig.backend.currentDeepLinks = [`vantrel://auth/callback?code=code-cold&state=${state}`];
    await page.reload();
    await page.getByRole("button", { name: /^账户/ }).waitFor();
    await context.close();
  });
});

describe("login screen views", () => {
  it("waiting, cancel, a refused callback, and the unreachable view when offline", async () => {
    fresh();
    const { page, context } = await rig.page();
    await page.goto(rig.appOrigin);
    await page.getByText("你常用的编程工具").waitFor();
    await startSignIn(page);
    await page.getByRole("button", { name: "取消" }).click();
    await page.getByText("你常用的编程工具").waitFor();
    expect(rig.backend.credentials.has("pending")).toBe(false);

    await startSignIn(page);
    await rig.deepLink(page, `vantrel://auth/callback?code=x&state=${"w".repeat(32)}`);
    await page.getByText("这次没有登录上").waitFor();
    await page.getByText("授权回调 state 校验失败。").waitFor();

    // The page reports no network: the next failure shows the unreachable view instead.
    await context.setOffline(true);
    await rig.deepLink(page, `vantrel://auth/callback?code=x&state=${"w".repeat(32)}`);
    await page.getByText("现在连不上 vantrel").waitFor();
    expect(await page.getByRole("button", { name: "再试一次" }).isEnabled()).toBe(true);
    await context.close();
  });

  it.each(["light", "dark"] as const)("follows the system's %s theme before the first paint and live", async (scheme) => {
    fresh();
    const { page, context } = await rig.page({ colorScheme: scheme });
    await page.goto(rig.appOrigin);
    await page.getByText("你常用的编程工具").waitFor();
    expect(await page.getAttribute("html", "data-theme")).toBe(scheme);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe(scheme === "light" ? "rgb(246, 248, 246)" : "rgb(11, 15, 13)");
    await page.screenshot({ path: `${process.env.VANTREL_SCREENSHOT_DIR ?? "/tmp"}/login-${scheme}.png` });
    const other = scheme === "light" ? "dark" : "light";
    await page.emulateMedia({ colorScheme: other });
    await expect.poll(() => page.getAttribute("html", "data-theme")).toBe(other);
    await context.close();
  });
});

describe("model gateway states", () => {
  it("provisioning, back-off after 503s, and 401 twice ending the gateway's sign-in", async () => {
    fresh();
    const { page, context } = await rig.page();
    await page.clock.install();
    rig.console.accessReplies = [{ status: 404 }];
    await signIn(page);
    await page.getByText("正在为你开通模型服务，每 3 分钟自动检查一次").waitFor();

    rig.console.accessReplies = [{ status: 503 }, { status: 503 }];
    await page.clock.fastForward(198000);
    await page.getByText("模型网关暂不可用，稍后自动重试").waitFor();
    const count = () => rig.console.accessRequests.length;
    expect(count()).toBe(2);
    await page.clock.fastForward(29000);
    expect(count()).toBe(2);
    await page.clock.fastForward(1000);
    await expect.poll(count).toBe(3);
    await page.clock.fastForward(59000);
    expect(count()).toBe(3);
    await page.clock.fastForward(1000);
    await expect.poll(count).toBe(4);
    await expect.poll(() => page.getByRole("status").count()).toBe(0);

    rig.console.accessReplies = [{ status: 401 }, { status: 401 }];
    await page.clock.fastForward(330000);
    await page.getByText("登录已失效，请重新登录").waitFor();
    const [first, second] = rig.console.accessRequests.slice(-2);
    expect(first.auth).not.toBe(second.auth);
    expect(rig.provider.grants.at(-1)!.get("grant_type")).toBe("refresh_token");
    await page.getByRole("button", { name: "重试" }).waitFor();
    await context.close();
  });
});
