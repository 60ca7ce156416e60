import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { FakeHostBackend } from "../fake-host-backend";
import { FakeConsole, FakeProvider, Rig } from "./harness";

const rig = new Rig();
beforeAll(() => rig.start());
afterAll(() => rig.stop());
const SHOTS = process.env.VANTREL_SCREENSHOT_DIR ?? "/tmp";
const RELAY_KEY = "sk-relaykeyabcdefghijklmnop";

function fresh(document: unknown = relayDocument()) {
  rig.provider = new FakeProvider();
  rig.console = new FakeConsole();
  rig.console.document = document;
  const old = rig.backend;
  rig.backend = new FakeHostBackend((old as unknown as { options: ConstructorParameters<typeof FakeHostBackend>[0] }).options);
}

interface Route {
  alias: string;
  model: string;
  ratio: number;
}

/** An access document whose relay carries `routes`; every model speaks the OpenAI families. */
function relayDocument(routes: Route[] = defaultRoutes()) {
  const models = [...new Set(routes.map((r) => r.model))].map((name) => ({
    name,
    quota_type: 0,
    model_ratio: 1,
    model_price: 0,
    completion_ratio: 2,
    groups: ["chat"],
    endpoints: name.startsWith("gemini") ? ["gemini"] : ["openai", "openai-response", ...(name.startsWith("claude") ? ["anthropic"] : [])],
    vendor: name.startsWith("gpt") ? "OpenAI" : name.startsWith("claude") ? "Anthropic" : name.startsWith("gemini") ? "Google" : "DeepSeek",
  }));
  return {
    ...FakeConsole.readyDocument(),
    models,
    vendors: [
      { id: 1, name: "OpenAI", icon: "OpenAI" },
      { id: 2, name: "Anthropic", icon: "Claude.Color" },
      { id: 3, name: "DeepSeek", icon: "DeepSeek.Color" },
    ],
    relay: { key: RELAY_KEY, base_url: "https://relay.vantrel.test/v1/", lines: routes.map((r) => ({ ...r, group: "chat" })) },
  };
}

function defaultRoutes(): Route[] {
  return [
    { alias: "gpt-6-x0.3", model: "gpt-6", ratio: 0.3 },
    { alias: "gpt-6-x0.8", model: "gpt-6", ratio: 0.8 },
    { alias: "claude-opus-5-x0.5", model: "claude-opus-5", ratio: 0.5 },
    { alias: "deepseek-v4-x1", model: "deepseek-v4", ratio: 1 },
  ];
}

async function signIn(page: Page, { welcome = false } = {}): Promise<void> {
  await page.goto(rig.appOrigin);
  const opened = rig.backend.nextOpened();
  await page.getByRole("button", { name: "登录", exact: true }).click();
  const authorization = new URL(new URL(await opened).searchParams.get("continue")!);
  const state = authorization.searchParams.get("state")!;
  rig.provider.codes.set(`code-${state}`, authorization.searchParams.get("nonce")!);
  await rig.deepLink(page, `vantrel://auth/callback?code=code-${state}&state=${state}`);
  // The modal welcome hides the rest of the page from assistive technology while it is open.
  if (welcome) await page.getByRole("dialog", { name: "新手引导" }).waitFor();
  else await page.getByRole("button", { name: "账户 lin" }).waitFor();
}

const applied = () => rig.backend.commands.filter((c) => c.cmd === "tessary_apply_import").map((c) => c.args.plan as Record<string, unknown>);
const row = (page: Page, tool: string) => page.locator(`[data-tool="${tool}"]`);

describe("tool connection page", () => {
  it("connects Codex with picks, retries a failed write, edits, and disconnects", async () => {
    fresh();
    rig.backend.tools.find((t) => t.tool === "hermes")!.state = "unavailable";
    rig.backend.tools.find((t) => t.tool === "hermes")!.error = { code: "tool_config_unreadable", message: "bad yaml" };
    rig.backend.tools.find((t) => t.tool === "work-buddy")!.installed = false;
    const { page, context } = await rig.page();
    await signIn(page);
    await page.getByRole("heading", { name: "接入工具" }).waitFor();

    // An unreadable tool has its own badge, row text and body, and no form.
    await expect.poll(() => row(page, "hermes").textContent()).toContain("配置读不了");
    expect(await row(page, "hermes").textContent()).toContain("装了，但它的配置文件读不出来");
    await row(page, "hermes").click();
    await page.getByText("可能是 Hermes 的配置文件被改坏了").waitFor();
    expect(await page.getByRole("button", { name: "写入 Hermes" }).count()).toBe(0);
    // A missing desktop app is listed apart and cannot be written.
    expect(await page.getByRole("list", { name: "没在这台电脑上找到的工具" }).textContent()).toContain("WorkBuddy");

    await row(page, "codex").click();
    await page.getByRole("checkbox", { name: "gpt-6-x0.8" }).check();
    await page.getByRole("checkbox", { name: "gpt-6-x0.3" }).check();
    await page.getByText("已选 2 条线路，最多 128 条").waitFor();
    await page.getByLabel("默认用哪个").selectOption("gpt-6-x0.8");

    const longReason = "line one\n" + "x".repeat(400);
    rig.backend.failNext.set("tessary_apply_import", { code: "tool_config_failed", message: longReason });
    await page.getByRole("button", { name: "写入 Codex" }).click();
    const failure = page.getByRole("alert").filter({ hasText: "没写进去。原因：" });
    await failure.waitFor();
    expect(await failure.textContent()).toBe("没写进去。原因：line one " + "x".repeat(291) + "…");
    await page.getByRole("button", { name: "再试一次" }).click();
    await page.getByText("已写入。新开一个终端窗口后生效。模型菜单里还是旧列表的话").waitFor();
    await expect.poll(() => row(page, "codex").textContent()).toContain("已接入");
    expect(await row(page, "codex").textContent()).toContain("写入的是 gpt-6-x0.8");
    const [first, second] = applied();
    expect(second).toEqual(first);
    expect(second).toEqual({
      tool: "codex",
      name: "vantrel",
      group: "*",
      baseUrl: "https://relay.vantrel.test/v1",
      apiKey: RELAY_KEY,
      model: "gpt-6-x0.8",
      fastModel: null,
      models: ["gpt-6-x0.3", "gpt-6-x0.8"],
      contextWindow: 1000000,
      contextWindows: {},
      note: '{"v":1,"group":"*","model":"gpt-6-x0.8","models":["gpt-6-x0.3","gpt-6-x0.8"],"contextWindow":1000000}',
    });
    await page.getByText("上次写入了 1 个模型、2 条线路").waitFor();
    await page.screenshot({ path: `${SHOTS}/tools-codex-connected.png` });

    // Edit: the ticks come back; untick one, give the model its own size and write again.
    await page.getByRole("button", { name: "更改模型" }).click();
    expect(await page.getByRole("checkbox", { name: "gpt-6-x0.3" }).isChecked()).toBe(true);
    await page.getByRole("checkbox", { name: "gpt-6-x0.3" }).uncheck();
    await page.getByLabel("gpt-6 的上下文大小").selectOption("200000");
    await page.getByRole("button", { name: "写入 Codex" }).click();
    await page.getByRole("button", { name: "更改模型" }).waitFor();
    expect(applied().at(-1)).toMatchObject({ models: ["gpt-6-x0.8"], contextWindows: { "gpt-6-x0.8": 200000 } });

    // Disconnect with its confirmation.
    await page.getByRole("button", { name: "断开", exact: true }).click();
    await page.getByText("断开后，Codex 回到它原来的配置。").waitFor();
    await page.getByRole("button", { name: "断开", exact: true }).click();
    await expect.poll(() => row(page, "codex").textContent()).toContain("未接入");
    expect(rig.backend.commands.filter((c) => c.cmd === "tessary_disconnect").map((c) => c.args)).toEqual([{ tool: "codex" }]);
    await context.close();
  });

  it("shows each tool's disconnect notices and the view of a refused disconnect", async () => {
    fresh();
    for (const tool of ["gemini", "claude-desktop"]) {
      Object.assign(rig.backend.tools.find((t) => t.tool === tool)!, { state: "connected", inUse: true, note: '{"v":1,"group":"chat","model":"m1"}' });
    }
    const { page, context } = await rig.page();
    await signIn(page);
    await row(page, "claude-desktop").click();
    await page.getByRole("button", { name: "断开", exact: true }).click();
    await page.getByText("断开后，Claude Desktop 会回到官方配置。", { exact: false }).waitFor();
    expect(await page.getByText("断开后，Claude Desktop 回到它原来的配置。").count()).toBe(0);
    await page.getByRole("button", { name: "取消" }).click();

    await row(page, "gemini").click();
    await page.getByRole("button", { name: "断开", exact: true }).click();
    await page.getByText("断开后，Gemini CLI 回到它原来的配置。").waitFor();
    await page.getByText("如果你原来是用 Google 账号登录的", { exact: false }).waitFor();
    rig.backend.failNext.set("tessary_disconnect", { code: "nothing_to_switch_to", message: "Gemini uses this provider and has no other to switch to" });
    await page.getByRole("button", { name: "断开", exact: true }).click();
    await page.getByText("没能断开：Gemini CLI 里没有可以切回去的配置，它的设置没有被改动。需要的话请到 Gemini CLI 里自己修改。").waitFor();
    expect(await row(page, "gemini").textContent()).toContain("已接入");
    await context.close();
  });

  it("filters routes and keeps Codex within 128", async () => {
    const routes: Route[] = [
      ...Array.from({ length: 100 }, (_, i) => ({ alias: `gpt-6-x${(i + 1) / 10}`, model: "gpt-6", ratio: (i + 1) / 10 })),
      ...Array.from({ length: 40 }, (_, i) => ({ alias: `deepseek-v4-x0.${i + 10}`, model: "deepseek-v4", ratio: Number(`0.${i + 10}`) })),
    ];
    fresh(relayDocument(routes));
    const { page, context } = await rig.page();
    await signIn(page);
    await row(page, "codex").click();
    const summary = page.getByText(/^筛出 \d+ 个模型、\d+ 条线路$/);
    await expect.poll(() => summary.textContent()).toBe("筛出 2 个模型、140 条线路");

    await page.getByRole("tab", { name: /OpenAI/ }).click();
    await expect.poll(() => summary.textContent()).toBe("筛出 1 个模型、100 条线路");
    await page.getByRole("button", { name: "全选筛出的 100 条" }).click();
    await page.getByText("已选 100 条线路，最多 128 条").waitFor();
    expect(await page.getByRole("tab", { name: /全部/ }).textContent()).toContain("140");

    await page.getByRole("tab", { name: /DeepSeek/ }).click();
    await page.getByText("超过 128 条，先筛选再全选").waitFor();
    expect(await page.getByRole("button", { name: "全选筛出的 40 条" }).isDisabled()).toBe(true);

    // Ticking the whole model goes over the limit: warning, disabled write, and Enter is refused.
    await page.getByRole("checkbox", { name: "deepseek-v4", exact: true }).check();
    await page.getByText("已选 140 条线路，最多 128 条 超过 128 条了，去掉一些再写入。").waitFor();
    expect(await page.getByRole("button", { name: "写入 Codex" }).isDisabled()).toBe(true);
    await page.getByRole("searchbox", { name: "搜索模型" }).press("Enter");
    await page.getByText("勾选的线路超过了 Codex 一次能写入的条数。去掉一些再写入。").waitFor();
    expect(applied()).toEqual([]);

    // A search on the multiplier matches the aliases; the success-rate box keeps routes without data.
    await page.getByRole("tab", { name: /全部/ }).click();
    await page.getByRole("searchbox", { name: "搜索模型" }).fill("x0.3");
    await expect.poll(() => summary.textContent()).toBe("筛出 2 个模型、11 条线路");
    await page.getByLabel("排除成功率低于这个值的线路").check();
    await expect.poll(() => summary.textContent()).toBe("筛出 2 个模型、11 条线路");
    await page.getByRole("button", { name: "清空已选" }).click();
    await page.getByText("已选 0 条线路，最多 128 条 先勾选至少一条。").waitFor();
    await page.screenshot({ path: `${SHOTS}/tools-route-picker.png` });
    await context.close();
  });

  it("walks the tour from the welcome to the done view without writing to the host", async () => {
    fresh();
    const { page, context } = await rig.page({ tourSeen: false });
    await signIn(page, { welcome: true });
    await page.screenshot({ path: `${SHOTS}/tour-welcome.png` });
    await page.getByRole("button", { name: "开始讲解" }).click();
    expect(await page.evaluate(() => localStorage.getItem("vantrel.tour.seen"))).toBe("1");
    await page.getByText("页面是真的，数据是示例。", { exact: false }).waitFor();

    const names = ["客户端", "厂商", "倍率调节", "成功率调节", "标签", "搜索", "模型行", "写入"];
    for (let i = 0; i < names.length; i++) {
      const card = page.getByRole("dialog", { name: names[i] });
      await card.waitFor();
      expect(await card.textContent()).toContain(`${i + 1} / 8 · ${names[i]}`);
      if (i === 0) expect(await card.textContent()).toContain("讲解里先选了 Codex。");
      if (names[i] === "模型行") {
        await expect.poll(() => page.locator(".tour-pin").count()).toBe(3);
        await page.screenshot({ path: `${SHOTS}/tour-model-step.png` });
      }
      if (i < names.length - 1) await page.getByRole("button", { name: "下一行" }).click();
    }
    expect(await page.locator('[data-tool="codex"][aria-current="true"]').count()).toBe(1);
    await page.getByRole("button", { name: "点一下“写入”试试" }).click();
    const done = page.getByRole("dialog", { name: "讲完了" });
    await done.waitFor();
    expect(await done.textContent()).toContain("写入之后是这个样子");
    await page.screenshot({ path: `${SHOTS}/tour-done.png` });
    expect(rig.backend.commands.filter((c) => c.cmd === "tessary_apply_import" || c.cmd === "tessary_disconnect")).toEqual([]);

    // Again: back to step 1 with nothing connected.
    await page.getByRole("button", { name: "再讲一遍" }).click();
    await page.getByRole("dialog", { name: "客户端" }).waitFor();
    await expect.poll(() => page.locator('.tour-stage [data-tool="codex"]').textContent()).toContain("未接入");

    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "使用教程" }).waitFor();
    expect(await page.locator(".tour").count()).toBe(0);
    expect(await row(page, "codex").textContent()).toContain("未接入");
    await context.close();
  });
});
