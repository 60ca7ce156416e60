import { describe, expect, it } from "vitest";
import { profileOf } from "../../tools/catalogue";
import { cleanMessage, commandErrorView, disconnectNotices, footerReminder, refusalView, successNotice } from "../../tools/notices";
import { PLAN_REFUSALS } from "../../tools/import-plan";

const UNREADABLE = "可能是 Codex 的配置文件被改坏了，也可能是客户端读取时出了问题。先点“重新检查”；还不行，再到 Codex 里看看它的配置。";

describe("command error views", () => {
  it.each<[string, "apply" | "disconnect", string[], string, unknown]>([
    ["invalid_plan", "apply", [], "the import plan has no usable `tool`", { tone: "destructive", text: "没写进去。原因：the import plan has no usable `tool`", action: "retry" }],
    ["tool_config_failed", "apply", [], "  ", { tone: "destructive", text: "没写进去。如果这个工具还没安装或没打开过，先安装并打开一次再试。", action: "retry" }],
    ["whatever", "disconnect", [], "", { tone: "destructive", text: "没能断开。再试一次；还不行就重启客户端。", action: "retry" }],
    ["model_required", "apply", [], "Codex needs a model", { tone: "destructive", text: "请先选一个主力模型。", action: "none" }],
    ["model_required", "disconnect", [], "Codex needs a model", { tone: "destructive", text: "没能断开。原因：Codex needs a model", action: "retry" }],
    ["nothing_to_switch_to", "disconnect", [], "x", { tone: "destructive", text: "没能断开：Codex 里没有可以切回去的配置，它的设置没有被改动。需要的话请到 Codex 里自己修改。", action: "none" }],
    ["nothing_to_switch_to", "apply", [], "x", { tone: "destructive", text: "没写进去。原因：x", action: "retry" }],
    ["local_route_failed", "apply", [], "x", { tone: "destructive", text: "没写进去：这台电脑上的转发服务没能启动。再试一次；还不行就只勾选 Claude 的线路，那样不需要它。", action: "retry" }],
    ["local_route_failed", "disconnect", [], "x", { tone: "destructive", text: "没能断开。原因：x", action: "retry" }],
    ["tool_config_unreadable", "disconnect", [], "x", { tone: "warning", text: UNREADABLE, action: "recheck" }],
    ["tool_conflict", "apply", ["a", "b"], "x", { tone: "destructive", text: "cursor-byok 里已经有同名的模型：a、b。请到 cursor-byok 里删除或改名后重试。", action: "retry" }],
    ["tool_conflict", "apply", [], "x", { tone: "destructive", text: "cursor-byok 里已经有同名的设置。请到 cursor-byok 里删除或改名后重试。", action: "retry" }],
  ])("%s after a failed %s", (code, action, models, message, expected) => {
    expect(commandErrorView("Codex", code, action, models, message)).toEqual({ kind: "text", ...(expected as object) });
  });

  it.each(["apply", "disconnect"] as const)("tool_not_running after %s shows the companion note", (action) => {
    expect(commandErrorView("Cursor", "tool_not_running", action, [], "x")).toEqual({ kind: "companion" });
  });

  it("cuts a long multi-line message to one line of 300 characters", () => {
    const long = ("第一行\n\t  " + "很长的原因".repeat(100)).slice(0, 500);
    const shown = cleanMessage(long);
    expect(shown).not.toMatch(/\s{2}|\n|\t/);
    expect(Array.from(shown)).toHaveLength(301);
    expect(shown.endsWith("…")).toBe(true);
    expect(cleanMessage("  a \n b  ")).toBe("a b");
    expect(cleanMessage("x".repeat(300))).toBe("x".repeat(300));
  });

  // Characters outside the Basic Multilingual Plane are two UTF-16 units: the limit counts them
  // once and the cut never splits one into a lone surrogate.
  it.each([
    ["an emoji on the cut", "x".repeat(299) + "😀" + "tail", "x".repeat(299) + "😀…"],
    ["an emoji just past the cut", "x".repeat(300) + "😀", "x".repeat(300) + "…"],
    ["300 emoji are not cut", "😀".repeat(300), "😀".repeat(300)],
    ["301 emoji are", "😀".repeat(301), "😀".repeat(300) + "…"],
  ])("%s", (_name, message, shown) => {
    expect(cleanMessage(message)).toBe(shown);
    expect(cleanMessage(message)).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
  });
});

describe("refusal views", () => {
  it("has a warning with its text and at most reselect for every reason", () => {
    const views = PLAN_REFUSALS.map((reason) => refusalView("Codex", reason));
    expect(views.map((v) => v.kind === "text" && [v.tone, v.action])).toEqual([
      ["warning", "reselect"], ["warning", "none"], ["warning", "none"], ["warning", "none"],
      ["warning", "reselect"], ["warning", "none"], ["warning", "none"], ["warning", "none"],
    ]);
    expect(views.map((v) => v.kind === "text" && v.text)).toEqual([
      "刚才选的模型或分组已经不可用了。重新选一次。",
      "这个分组的 Key 还没准备好，暂时接不了。换一个分组，或稍后再试。",
      "这个分组的 Key 还没准备好，暂时接不了。换一个分组，或稍后再试。",
      "这个分组里没有 Codex 能用的模型。换一个分组试试。",
      "刚才选的模型或分组已经不可用了。重新选一次。",
      "还没有勾选线路。先勾选至少一条。",
      "勾选的线路超过了 Codex 一次能写入的条数。去掉一些再写入。",
      "Codex 没有这一档上下文大小。换一档再写入。",
    ]);
  });
});

describe("hints", () => {
  it.each([
    ["claude-desktop", "已写入。请重新启动 Claude Desktop 后生效。"],
    ["work-buddy", "已写入。"],
    ["copilot-cli", "已写入。新开一个终端窗口后生效。GitHub Copilot CLI 不会自己选模型：第一次用时在它里面输入 /model，选一个 vantrel 的模型。"],
  ])("success notice of %s", (id, text) => {
    const p = profileOf(id);
    expect(successNotice(p.label, p.afterApply)).toBe(text);
  });

  it("joins the footer reminder with the key note", () => {
    const p = profileOf("claude-code");
    expect(footerReminder(p.label, p.afterApply)).toBe(
      "写入后新开一个终端窗口才会生效。 Key 只保存在这台电脑上（工具的配置文件和本应用自己的数据里），不会上传到别处，也不会显示在这里。",
    );
  });

  it.each([
    ["claude-desktop", ["断开后，Claude Desktop 会回到官方配置。如果你原来用的是别的第三方配置，不会自动恢复，需要自己重新设置。"]],
    ["gemini", ["断开后，Gemini CLI 回到它原来的配置。", "如果你原来是用 Google 账号登录的，断开后不会自动回到账号登录，需要在 Gemini CLI 里重新选择认证方式。"]],
    ["codex", ["断开后，Codex 回到它原来的配置。"]],
  ])("disconnect notices of %s", (id, lines) => {
    const p = profileOf(id);
    expect(disconnectNotices(p.label, p.onDisconnect)).toEqual(lines);
  });
});
