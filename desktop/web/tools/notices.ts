// Every message of the connection page that depends on a hint id, a refusal reason or an error code:
// notes before writing, the notice after a write and the reminder under a connected tool, the
// disconnect warnings, and the views of the plan refusals and command errors with their actions.
// "{0}" in a text is the tool's label unless said otherwise.
//
//   const view = commandErrorView("Codex", error.code, "apply", error.models, error.message);
import type { AfterApplyHint, DisconnectHint } from "./catalogue";
import type { CommandErrorCode } from "./command-client";
import type { PlanRefusal } from "./import-plan";
import { formatText } from "../text/format";
import { buildSettings } from "../services/config";

export type MessageAction = "retry" | "recheck" | "reselect" | "none";
export type MessageView =
  | { kind: "text"; tone: "warning" | "destructive"; text: string; action: MessageAction }
  | { kind: "companion" };

export const ACTION_LABELS: Record<Exclude<MessageAction, "none">, string> = {
  retry: "再试一次",
  recheck: "重新检查",
  reselect: "重新选择",
};

/** Where the companion program of Cursor is downloaded; opened outside the window. */
export const COMPANION_RELEASES_URL = buildSettings.companionReleasesUrl;

export const COMPANION_NOTE = {
  title: "先准备好 cursor-byok",
  body: "Cursor 需要通过 cursor-byok 才能使用这里的模型。请先安装并启动 cursor-byok，在它的“Cursor 配置”里按提示初始化本地 CA，然后回到这里重试。",
  link: "下载 cursor-byok（作者的 GitHub 发布页）",
  explanation: "这一步会在本机安装一个由 cursor-byok 生成的本地证书（CA），它靠这个证书接入 Cursor 的连接。",
};

const SUCCESS: Record<AfterApplyHint, string> = {
  new_terminal: "已写入。新开一个终端窗口后生效。",
  restart_app: "已写入。请重新启动 {0} 后生效。",
  restart_app_and_new_session:
    "已写入。请完全退出并重新打开 {0}，在新会话里选择模型。在模型列表里手动选择这个模型，不要选 Auto。",
  new_terminal_or_restart_codex:
    "已写入。新开一个终端窗口后生效。模型菜单里还是旧列表的话，在终端运行一次 codex app-server daemon restart；桌面版和编辑器插件要完全退出再打开。",
  new_terminal_then_pick_model:
    "已写入。新开一个终端窗口后生效。{0} 不会自己选模型：第一次用时在它里面输入 /model，选一个 vantrel 的模型。",
};

const REMINDER: Record<AfterApplyHint, string> = {
  new_terminal: "写入后新开一个终端窗口才会生效。",
  restart_app: "写入后需要重新启动 {0} 才会生效。",
  restart_app_and_new_session: "写入后需要完全退出并重新打开 {0}，在新会话里选择模型。",
  new_terminal_or_restart_codex: "写入后新开一个终端窗口才会生效；模型菜单要重启 Codex 的后台进程才更新。",
  new_terminal_then_pick_model: "写入后新开一个终端窗口才会生效；第一次用要在 {0} 里输入 /model 选模型。",
};

export const KEY_NOTE =
  "Key 只保存在这台电脑上（工具的配置文件和本应用自己的数据里），不会上传到别处，也不会显示在这里。";

const DISCONNECT: Record<DisconnectHint, string> = {
  auth_method_not_restored:
    "如果你原来是用 Google 账号登录的，断开后不会自动回到账号登录，需要在 Gemini CLI 里重新选择认证方式。",
  returns_to_official:
    "断开后，Claude Desktop 会回到官方配置。如果你原来用的是别的第三方配置，不会自动恢复，需要自己重新设置。",
};
const DISCONNECT_BASE = "断开后，{0} 回到它原来的配置。";

export const UNREADABLE_TEXT =
  "可能是 {0} 的配置文件被改坏了，也可能是客户端读取时出了问题。先点“重新检查”；还不行，再到 {0} 里看看它的配置。";

export function successNotice(label: string, hints: readonly AfterApplyHint[]): string {
  if (hints.length === 0) return "已写入。";
  return hints.map((h) => formatText(SUCCESS[h], label)).join(" ");
}

/** The reminder under a connected tool: its after-write hints, then the key note. */
export function footerReminder(label: string, hints: readonly AfterApplyHint[]): string {
  return [...hints.map((h) => formatText(REMINDER[h], label)), KEY_NOTE].join(" ");
}

export function disconnectNotices(label: string, hints: readonly DisconnectHint[]): string[] {
  const own = hints.map((h) => formatText(DISCONNECT[h], label));
  return hints.includes("returns_to_official") ? own : [formatText(DISCONNECT_BASE, label), ...own];
}

export function unreadableText(label: string): string {
  return formatText(UNREADABLE_TEXT, label);
}

const RESELECT_TEXT = "刚才选的模型或分组已经不可用了。重新选一次。";
const KEY_NOT_READY = "这个分组的 Key 还没准备好，暂时接不了。换一个分组，或稍后再试。";

export function refusalView(label: string, reason: PlanRefusal): MessageView {
  const warn = (text: string, action: MessageAction = "none"): MessageView => ({
    kind: "text",
    tone: "warning",
    text: formatText(text, label),
    action,
  });
  switch (reason) {
    case "unknown_group":
    case "model_not_available":
      return warn(RESELECT_TEXT, "reselect");
    case "no_key":
    case "key_disabled":
      return warn(KEY_NOT_READY);
    case "no_compatible_model":
      return warn("这个分组里没有 {0} 能用的模型。换一个分组试试。");
    case "no_model_picked":
      return warn("还没有勾选线路。先勾选至少一条。");
    case "too_many_models":
      return warn("勾选的线路超过了 {0} 一次能写入的条数。去掉一些再写入。");
    case "context_window_not_offered":
      return warn("{0} 没有这一档上下文大小。换一档再写入。");
  }
}

export const MESSAGE_LIMIT = 300;

/** A native message as shown: white space runs collapsed, trimmed, cut after 300 characters with "…". */
export function cleanMessage(message: string): string {
  const text = message.replace(/\s+/g, " ").trim();
  const chars = Array.from(text);
  return chars.length > MESSAGE_LIMIT ? chars.slice(0, MESSAGE_LIMIT).join("") + "…" : text;
}

export function commandErrorView(
  label: string,
  code: CommandErrorCode | string,
  action: "apply" | "disconnect",
  models: readonly string[],
  message: string,
): MessageView {
  const cleaned = cleanMessage(message);
  const destructive = (text: string, act: MessageAction): MessageView => ({ kind: "text", tone: "destructive", text, action: act });
  const general =
    action === "apply"
      ? destructive(
          cleaned === ""
            ? "没写进去。如果这个工具还没安装或没打开过，先安装并打开一次再试。"
            : formatText("没写进去。原因：{0}", cleaned),
          "retry",
        )
      : destructive(
          cleaned === "" ? "没能断开。再试一次；还不行就重启客户端。" : formatText("没能断开。原因：{0}", cleaned),
          "retry",
        );
  switch (code) {
    case "tool_not_running":
      return { kind: "companion" };
    case "tool_config_unreadable":
      return { kind: "text", tone: "warning", text: unreadableText(label), action: "recheck" };
    case "model_required":
      return action === "apply" ? destructive("请先选一个主力模型。", "none") : general;
    case "nothing_to_switch_to":
      return action === "disconnect"
        ? destructive(
            formatText("没能断开：{0} 里没有可以切回去的配置，它的设置没有被改动。需要的话请到 {0} 里自己修改。", label),
            "none",
          )
        : general;
    case "local_route_failed":
      return action === "apply"
        ? destructive("没写进去：这台电脑上的转发服务没能启动。再试一次；还不行就只勾选 Claude 的线路，那样不需要它。", "retry")
        : general;
    case "tool_conflict": {
      if (action !== "apply") return general;
      const names = models.filter((m) => m !== "");
      return destructive(
        names.length > 0
          ? formatText("cursor-byok 里已经有同名的模型：{0}。请到 cursor-byok 里删除或改名后重试。", names.join("、"))
          : "cursor-byok 里已经有同名的设置。请到 cursor-byok 里删除或改名后重试。",
        "retry",
      );
    }
    default:
      return general;
  }
}
