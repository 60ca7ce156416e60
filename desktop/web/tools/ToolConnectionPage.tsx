// The tool connection page "接入工具": the listed tools with their state on the left, and for the
// selected tool either the connect form (or the route picker) or what was written, with write,
// connect again, change and disconnect. The guided tour runs a second copy of this page on sample
// data; the `data-tour*` marks are what it looks for.
import { useEffect, useId, useLayoutEffect, useState, useSyncExternalStore } from "react";
import { Button } from "../design/Button";
import { currentTranslator, formatText } from "../text/format";
import { availableProfiles, needsLocalRoute, TOOL_INITIALS, type ToolIcon, type ToolProfile } from "./catalogue";
import type { ToolAccessDevice, ToolStatus } from "./command-client";
import { RELAY_GROUP, type PlanSnapshot } from "./import-plan";
import { displayKey, ToolAccessPage, type Access, type DisplayKey } from "./access-state";
import { IconImage } from "./IconImage";
import { ContextSizePicker } from "./ContextSizePicker";
import { CompanionNote, MessageBox, SuccessNotice } from "./MessageViews";
import { commandErrorView, disconnectNotices, footerReminder, refusalView, successNotice, unreadableText } from "./notices";
import { RoutePicker } from "./RoutePicker";
import { WriteButtons } from "./WriteButtons";
import type { LineStatusData } from "./routes";
import "./tools.css";

export interface ToolConnectionPageProps {
  snapshot: PlanSnapshot | null;
  device: ToolAccessDevice;
  profiles?: readonly ToolProfile[];
  toolIcons: Readonly<Record<string, ToolIcon>>;
  vendorIcons: Readonly<Record<string, ToolIcon>>;
  lineStatus: LineStatusData | null;
  onOpenLink?: (url: string) => void;
  initial?: { tool: string; picked?: readonly string[] };
}

const BADGES: Record<DisplayKey, { badge: string; subtitle: string; tone: string }> = {
  connected: { badge: "已接入", subtitle: "已接入", tone: "primary" },
  written: { badge: "已写入，未生效", subtitle: "已写入，未生效", tone: "warning" },
  unreadable: { badge: "配置读不了", subtitle: "配置读不了", tone: "destructive" },
  missing: { badge: "没找到", subtitle: "没找到", tone: "muted" },
  notConnected: { badge: "未接入", subtitle: "还没有接入", tone: "muted" },
};

const INSTALL_KINDS = {
  command: {
    kind: "命令行工具",
    row: "没在这台电脑上找到它的命令",
    notice: "没在这台电脑上找到 {0}。可以先接入，装好之后一般就能用。",
  },
  app_data: {
    kind: "桌面应用",
    row: "装好并打开一次后会出现在上面",
    notice: "没在这台电脑上找到 {0}。请先安装并打开一次，再回来点“重新检查”。",
  },
} as const;

/** The one-line state text of a list row. */
export function rowStateText(status: ToolStatus, profile: ToolProfile): string {
  const kind = INSTALL_KINDS[profile.installCheck];
  if (status.state === "connected") {
    if (status.group === null) return kind.kind;
    if (status.group === RELAY_GROUP) {
      if (!status.inUse) return "重新接入一次即可";
      return status.model !== null ? formatText("写入的是 {0}", status.model) : kind.kind;
    }
    const group = formatText("分组 {0}", status.group);
    if (!status.inUse) return formatText("{0} · 重新接入一次即可", group);
    return status.model !== null ? formatText("{0} · 写入的是 {1}", group, status.model) : group;
  }
  if (status.state === "unavailable") return "装了，但它的配置文件读不出来";
  if (status.installed === false) return kind.row;
  return kind.kind;
}

function ToolTile({ id, icons }: { id: string; icons: Readonly<Record<string, ToolIcon>> }) {
  return (
    <span className="tp-tile" aria-hidden="true">
      <IconImage icon={icons[id]} size={18} fallback={<span className="tp-initials">{TOOL_INITIALS[id] ?? "?"}</span>} />
    </span>
  );
}

export function ToolConnectionPage(props: ToolConnectionPageProps) {
  const profiles = props.profiles ?? availableProfiles;
  const [page] = useState(
    () => new ToolAccessPage(props.device, profiles, { snapshot: props.snapshot, lineStatus: props.lineStatus }, props.initial),
  );
  useEffect(() => {
    void page.load();
    return () => page.close();
  }, [page]);
  useEffect(() => page.setDevice(props.device, profiles), [page, props.device, profiles]);
  useLayoutEffect(() => page.setInputs({ snapshot: props.snapshot, lineStatus: props.lineStatus }), [page, props.snapshot, props.lineStatus]);
  const access = useSyncExternalStore(page.subscribe, page.getSnapshot);
  const t = currentTranslator();
  const { state } = access;

  if (state.listStatus === "error") {
    return (
      <div className="tessary-page tp-whole-error">
        <div className="tp-error-box">
          <h2 className="tp-error-title">{t("读不到这台电脑上的工具状态")}</h2>
          <p className="tp-muted">{t("客户端内部出了点问题。重新检查一次；还不行就重启客户端。")}</p>
          <Button variant="ghost" size="sm" disabled={state.checking} onClick={() => void page.recheck()}>
            {t("重新检查")}
          </Button>
        </div>
      </div>
    );
  }

  const rows = (list: ToolStatus[]) =>
    list.map((status) => {
      const profile = profiles.find((p) => p.id === status.tool)!;
      const key = displayKey(status);
      const current = status.tool === access.selectedTool;
      return (
        <li key={status.tool}>
          <button
            type="button"
            className="tp-row"
            data-tool={status.tool}
            aria-current={current ? "true" : undefined}
            disabled={access.busy}
            onClick={() => page.selectTool(status.tool)}
          >
            <ToolTile id={status.tool} icons={props.toolIcons} />
            <span className="tp-row-text">
              <span className="tp-row-label">{profile.label}</span>
              <span className="tp-row-state">{t(rowStateText(status, profile))}</span>
            </span>
            <span className={`tp-badge tp-tone-${BADGES[key].tone}`}>
              <span className="tp-dot" aria-hidden="true" />
              {t(BADGES[key].badge)}
            </span>
          </button>
        </li>
      );
    });

  return (
    <div className="tessary-page">
      <section className="tp-list-col">
        <div className="tp-list-head">
          <div>
            <h1 className="tp-title">{t("接入工具")}</h1>
            <p className="tp-subtitle">{t("把地址和 Key 写进你常用的工具，随时可以断开。")}</p>
          </div>
          <Button
            variant="ghost"
            size="sm"
            disabled={state.checking || state.listStatus === "loading" || access.busy}
            onClick={() => void page.recheck()}
          >
            {t("重新检查")}
          </Button>
        </div>
        {state.listStatus === "loading" ? (
          <p className="tp-muted">{t("正在读取这台电脑上的工具…")}</p>
        ) : (
          <>
            <ul className="tp-rows" aria-label={t("这台电脑上找到的工具")} data-tour="tools">
              {rows(access.found)}
            </ul>
            {access.missing.length > 0 && (
              <>
                <h2 className="tp-section">{t("没在这台电脑上找到")}</h2>
                <p className="tp-small">
                  {t(
                    "装在别处（比如 Windows 的 WSL 里）的工具也会被列在这里。命令行工具可以先接入；桌面应用要先安装并打开一次。",
                  )}
                </p>
                <ul className="tp-rows tp-dim" aria-label={t("没在这台电脑上找到的工具")}>
                  {rows(access.missing)}
                </ul>
              </>
            )}
          </>
        )}
      </section>
      <section className="tp-detail-col">
        {state.listStatus === "ready" && <Detail access={access} page={page} props={props} />}
      </section>
    </div>
  );
}

function Detail({ access, page, props }: { access: Access; page: ToolAccessPage; props: ToolConnectionPageProps }) {
  const t = currentTranslator();
  const { state, selectedProfile: profile, selectedStatus: status } = access;
  if (!profile || !status) return <p className="tp-muted">{t("没有可接入的工具。")}</p>;
  const label = profile.label;
  const key = displayKey(status);
  const connectedView = !access.showForm && status.state === "connected";
  const kinds = INSTALL_KINDS[profile.installCheck];
  const onAction = (action: "retry" | "recheck" | "reselect", failedAction?: "apply" | "disconnect") => {
    if (action === "recheck") void page.recheck();
    else if (action === "reselect") page.beginEdit();
    else if (failedAction === "disconnect") void page.retryDisconnect(status.tool);
    else if (access.showForm) void page.apply();
    else void page.reapply();
  };
  const planFailure = state.planFailure?.tool === status.tool ? state.planFailure : null;
  const commandFailure = state.commandFailure?.tool === status.tool ? state.commandFailure : null;
  const success = state.success?.tool === status.tool ? state.success : null;
  let body;
  if (status.state === "unavailable") {
    body = (
      <div className="tp-message">
        <p className="tp-body-text">{t(unreadableText(label))}</p>
        <Button variant="ghost" size="sm" disabled={state.checking} onClick={() => void page.recheck()}>
          {t("重新检查")}
        </Button>
      </div>
    );
  } else if (access.missingAppData) {
    body = (
      <div className="tp-message">
        <p className="tp-body-text">{t(formatText(kinds.notice, label))}</p>
        <Button variant="ghost" size="sm" disabled={state.checking} onClick={() => void page.recheck()}>
          {t("重新检查")}
        </Button>
      </div>
    );
  } else if (access.showForm) {
    body = <ConnectForm access={access} page={page} props={props} />;
  } else {
    body = <ConnectedView access={access} page={page} />;
  }
  const showFooter = !access.showForm;
  return (
    <div className="tp-detail" data-tour-state={connectedView ? "connected" : undefined}>
      {access.showForm ? (
        <h2 className="sr-only">{label}</h2>
      ) : (
        <header className="tp-detail-head">
          <span className="tp-tile tp-tile-large" aria-hidden="true">
            <IconImage
              icon={props.toolIcons[profile.id]}
              size={18}
              fallback={<span className="tp-initials">{TOOL_INITIALS[profile.id]}</span>}
            />
          </span>
          <div>
            <h2 className="tp-detail-title">{label}</h2>
            <span className={`tp-subtitle tp-tone-text-${BADGES[key].tone}`}>{t(BADGES[key].subtitle)}</span>
          </div>
        </header>
      )}
      {access.beforeApply.includes("companion_required") && <CompanionNote explain onOpenLink={props.onOpenLink} />}
      {access.missingCommand && <p className="tp-notice">{t(formatText(INSTALL_KINDS.command.notice, label))}</p>}
      {body}
      {planFailure && <MessageBox view={refusalView(label, planFailure.reason)} onAction={(a) => onAction(a)} disabled={access.busy} />}
      {commandFailure && (
        <MessageBox
          view={commandErrorView(label, commandFailure.code, commandFailure.action, commandFailure.models, commandFailure.message)}
          onAction={(a) => onAction(a, commandFailure.action)}
          onOpenLink={props.onOpenLink}
          disabled={access.busy}
        />
      )}
      {success && <SuccessNotice text={successNotice(label, success.hints)} />}
      {showFooter && (
        <footer className="tp-footer">
          {t(
            footerReminder(
              label,
              status.state === "unavailable" || access.missingAppData ? [] : profile.afterApply,
            ),
          )}
        </footer>
      )}
    </div>
  );
}

function ConnectedView({ access, page }: { access: Access; page: ToolAccessPage }) {
  const t = currentTranslator();
  const { state } = access;
  const status = access.selectedStatus!;
  const profile = access.selectedProfile!;
  const label = profile.label;
  const writing = state.writingTool === status.tool;
  const disconnecting = state.disconnecting === status.tool;
  if (state.pendingDisconnect?.tool === status.tool) {
    return (
      <div className="tp-confirm">
        {disconnectNotices(label, state.pendingDisconnect.hints).map((line) => (
          <p key={line} className="tp-body-text">
            {t(line)}
          </p>
        ))}
        <div className="tp-actions">
          <Button variant="danger" size="sm" disabled={access.state.disconnecting !== null} onClick={() => void page.confirmDisconnect()}>
            {t(disconnecting ? "正在断开…" : "断开")}
          </Button>
          <Button variant="ghost" size="sm" disabled={access.state.disconnecting !== null} onClick={() => page.cancelDisconnect()}>
            {t("取消")}
          </Button>
        </div>
      </div>
    );
  }
  const written = status.models ?? [];
  const listed = profile.modelChoice === "picked" && access.picking && written.length > 0;
  let routesLine: string | null = null;
  if (listed) {
    const modelOf = new Map(access.picks.map((r) => [r.alias, r.model]));
    const distinct = new Set(written.map((alias) => modelOf.get(alias) ?? `\u0000${alias}`));
    routesLine = formatText("上次写入了 {0} 个模型、{1} 条线路", distinct.size, written.length);
    if (needsLocalRoute(profile.id, written))
      routesLine += " " + formatText("写入的线路里有别家的：vantrel 客户端开着时，{0} 才用得了模型。", label);
  }
  let change: string;
  if (writing) change = "正在写入…";
  else if (status.group === null) change = access.relayOnly ? "重新选择模型" : "重新选择分组和模型";
  else if (access.picking) change = "更改模型";
  else if (access.relayOnly) change = "更换模型";
  else change = "更换分组或模型";
  return (
    <div className="tp-connected">
      {routesLine && <p className="tp-body-text">{t(routesLine)}</p>}
      {status.model !== null && (
        <p className="tp-body-text">
          {t(listed ? "默认用的模型：" : "上次写入的模型：")}
          <code className="tp-code">{status.model}</code>
        </p>
      )}
      <div className="tp-actions">
        {!status.inUse && access.canReapply ? (
          <Button variant="primary" size="sm" disabled={access.busy} onClick={() => void page.reapply()}>
            {t(writing ? "正在写入…" : "重新接入")}
          </Button>
        ) : (
          <Button
            variant={!status.inUse && status.group === null ? "primary" : "ghost"}
            size="sm"
            disabled={access.busy}
            onClick={() => page.beginEdit()}
          >
            {t(change)}
          </Button>
        )}
        <Button variant="ghost" size="sm" disabled={access.busy} onClick={() => page.requestDisconnect(status.tool)}>
          {t(disconnecting ? "正在断开…" : "断开")}
        </Button>
      </div>
    </div>
  );
}

function ConnectForm({ access, page, props }: { access: Access; page: ToolAccessPage; props: ToolConnectionPageProps }) {
  const t = currentTranslator();
  const groupName = useId();
  const profile = access.selectedProfile!;
  const label = profile.label;
  if (!access.snapshotReady) return <p className="tp-muted">{t("正在读取你的模型…")}</p>;
  if (access.groups.length === 0) return <p className="tp-body-text">{t(formatText("你的账号里暂时没有 {0} 能用的模型。", label))}</p>;
  if (access.picking) return <RoutePicker access={access} page={page} vendorIcons={props.vendorIcons} />;
  const { group, busy } = access;
  const relayCount = access.groups[0]?.models.length ?? 0;
  return (
    <form
      className="tp-form"
      onSubmit={(e) => {
        e.preventDefault();
        void page.apply();
      }}
    >
      {access.relayOnly ? (
        profile.modelChoice === "slots" && (
          <p className="tp-body-text">
            <span aria-hidden="true" className="tp-key-symbol">
              ⚿
            </span>{" "}
            {t(formatText("用你的默认 API Key 接入，{0} 条线路都能用。", relayCount))}
          </p>
        )
      ) : (
        <fieldset className="tp-fieldset" disabled={busy}>
          <legend className="tp-field-title">{t("用哪把 Key")}</legend>
          <div role="radiogroup" className="tp-radios">
            {access.groups.map((g) => (
              <label key={g.name} className="tp-radio">
                <input
                  type="radio"
                  name={groupName}
                  checked={group?.name === g.name}
                  onChange={() => page.selectGroup(g.name)}
                />
                <span className="tp-radio-name">{g.name}</span>
                <span className="tp-small">{t(formatText("倍率 ×{0} · {1} 个可用模型", g.ratio, g.models.length))}</span>
              </label>
            ))}
          </div>
        </fieldset>
      )}
      {group && profile.modelChoice === "slots" && (
        <label className="tp-field">
          <span className="tp-field-title">{t("主力模型")}</span>
          <select value={access.model ?? ""} disabled={busy} onChange={(e) => page.selectModel(e.target.value)}>
            {access.models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
          {access.relayOnly ? (
            <span className="tp-small">
              {t("名字末尾的 x 加数字是这条线路的倍率。同一个模型有几条线路时，倍率低的更便宜。")}
            </span>
          ) : (
            !profile.modelRequired && (
              <span className="tp-small">
                {t(formatText("不选的话，{0} 会按它自带的模型名去请求，这个分组里没有就会调用失败。", label))}
              </span>
            )
          )}
        </label>
      )}
      {group && profile.modelChoice !== "slots" && (
        <>
          <p className="tp-body-text">
            {t(
              access.relayOnly
                ? formatText("会用你的默认 API Key，写入 {0} 能用的全部 {1} 条线路，在 {0} 里随时切换。", label, access.models.length)
                : formatText("会写入这个分组里 {0} 能用的全部 {1} 个模型。", label, access.models.length),
            )}
          </p>
          {access.showDefaultModel && (
            <label className="tp-field">
              <span className="tp-field-title">{t("默认用哪个")}</span>
              <select value={access.model ?? ""} disabled={busy} onChange={(e) => page.selectModel(e.target.value)}>
                {access.models.map((m) => (
                  <option key={m} value={m}>
                    {m}
                  </option>
                ))}
              </select>
            </label>
          )}
        </>
      )}
      {access.contextSizes.length > 0 && (
        <div className="tp-field">
          <span className="tp-field-title">{t("全部模型的上下文大小")}</span>
          <ContextSizePicker
            title={t("全部模型的上下文大小")}
            value={access.contextWindow}
            sizes={access.contextSizes}
            custom={access.contextCustom}
            disabled={busy}
            onChange={(size) => page.setContextWindow(size)}
          />
          <span className="tp-small">
            {t(
              formatText(
                "写入的全部模型都按这个大小告诉 {0}。模型实际更小时，对话太长会被上游拒绝，改小一档再写入一次即可。",
                label,
              ),
            )}
          </span>
        </div>
      )}
      <WriteButtons access={access} page={page} />
    </form>
  );
}
