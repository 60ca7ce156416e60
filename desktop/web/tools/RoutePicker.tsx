// The route picker: the connect form of Claude Code, Claude Desktop and Codex on the default key. The
// user narrows the routes by vendor, multiplier, success rate, tags and a search, ticks routes one
// by one or a model at a time, may give a model its own context size, picks the default and writes.
import { useEffect, useRef, useState, type FocusEvent, type MouseEvent } from "react";
import { Slider } from "radix-ui";
import { currentTranslator, formatText } from "../text/format";
import type { Access, ToolAccessPage } from "./access-state";
import { needsLocalRoute, type ToolIcon } from "./catalogue";
import { IconImage } from "./IconImage";
import { ContextSizePicker } from "./ContextSizePicker";
import { WriteButtons } from "./WriteButtons";
import {
  dataAgeMinutes,
  DEFAULT_SUCCESS_THRESHOLD,
  groupByModel,
  HEALTH_TEXT,
  isProblemPoint,
  SUCCESS_THRESHOLDS,
  TAG_ORDER,
  TAG_TEXT,
  type LineStatusEntry,
  type RouteRow,
} from "./routes";

const CARD_WIDTH = 340;
const CARD_MARGIN = 8;

/** Left edge of the detail card: the chip's left, moved so the card stays 8 px inside the window. */
export function detailCardLeft(chipLeft: number, windowWidth: number | undefined): number {
  const width = windowWidth && windowWidth > 0 ? windowWidth : 1280;
  return Math.max(CARD_MARGIN, Math.min(chipLeft, width - CARD_WIDTH - CARD_MARGIN));
}

function HealthBadge({ status }: { status: LineStatusEntry | null }) {
  const t = currentTranslator();
  if (!status || status.status === "healthy") return null;
  const text = HEALTH_TEXT[status.status]!;
  if (status.status === "unknown") return <span className="rp-health rp-health-plain">{t(text)}</span>;
  return (
    <span className={`rp-health rp-health-${status.status}`}>
      <span className={status.status === "degraded" ? "rp-dot-round" : "rp-dot-square"} aria-hidden="true" />
      {t(text)}
    </span>
  );
}

function ratioText(ratio: number) {
  return `x${ratio}`;
}

function DetailCard({ row, left, top, openedAt }: { row: RouteRow; left: number; top: number; openedAt: number }) {
  const t = currentTranslator();
  const s = row.status;
  const age = s ? dataAgeMinutes(s.dataAt, openedAt) : null;
  const problems = s ? s.series.filter(isProblemPoint).length : 0;
  const figures: [string, string][] = [];
  if (s?.successRate != null) figures.push(["成功率", `${s.successRate}%`]);
  if (s?.ttftMs != null) figures.push(["首字", formatText("{0} 秒", (s.ttftMs / 1000).toFixed(1))]);
  if (s?.tps != null) figures.push(["输出", formatText("{0}/秒", s.tps.toFixed(1))]);
  if (s?.latencyMs != null) figures.push(["完成", formatText("{0} 秒", (s.latencyMs / 1000).toFixed(1))]);
  return (
    <div role="tooltip" className="rp-card" style={{ left, top }}>
      <div className="rp-card-head">
        <code>{row.alias}</code>
        {age !== null && <span className="tp-small">{age < 1 ? t("刚刚更新") : t("{0} 分钟前更新", age)}</span>}
      </div>
      {s && s.upstreamGroups.length > 0 && (
        <div className="rp-card-part">
          <span className="tp-small">{t("上游分组")}</span>
          {s.upstreamGroups.map((g, i) => (
            <div key={i}>
              {g.name && <strong>{g.name}</strong>} {g.description && <span className="tp-small">{g.description}</span>}
            </div>
          ))}
        </div>
      )}
      {s && (s.tags.length > 0 || s.status !== "healthy") && (
        <div className="rp-card-part rp-tags">
          <HealthBadge status={s} />
          {TAG_ORDER.filter((tag) => s.tags.includes(tag)).map((tag) => (
            <span key={tag} className="rp-tag">
              {t(TAG_TEXT[tag])}
            </span>
          ))}
        </div>
      )}
      {figures.length > 0 && (
        <div className="rp-figures">
          {figures.map(([name, value]) => (
            <div key={name}>
              <span className="tp-small">{t(name)}</span>
              <strong>{value}</strong>
            </div>
          ))}
        </div>
      )}
      {s && s.series.length > 0 && (
        <div className="rp-card-part">
          <span className="tp-small">{t("最近 24 小时，每格一小时")}</span>
          <div className="rp-bars" role="img" aria-label={t("最近 {0} 个有数据的小时里，{1} 个小时出过问题", s.series.length, problems)}>
            {s.series.map((point, i) => (
              <span
                key={i}
                className={isProblemPoint(point) ? "rp-bar rp-bar-problem" : "rp-bar"}
                style={{ height: `${Math.max(20, point.successRate ?? 100)}%` }}
              />
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

function TriBox({ state, label, disabled, onClick }: { state: "none" | "some" | "all"; label: string; disabled: boolean; onClick: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = state === "some";
  }, [state]);
  return <input ref={ref} type="checkbox" aria-label={label} checked={state === "all"} disabled={disabled} onChange={onClick} />;
}

export function RoutePicker({ access, page, vendorIcons }: { access: Access; page: ToolAccessPage; vendorIcons: Readonly<Record<string, ToolIcon>> }) {
  const t = currentTranslator();
  const profile = access.selectedProfile!;
  const label = profile.label;
  const { busy, picks, filteredPicks, picked, pickFilter: filter, pickRatios: ratios, maxModels } = access;
  const pickedSet = new Set(picked);
  const [rate, setRate] = useState<number>(filter.minSuccessRate ?? DEFAULT_SUCCESS_THRESHOLD);
  const [hover, setHover] = useState<{ alias: string; left: number; top: number; at: number } | null>(null);
  const selectedVendor = filter.vendors?.[0];
  const groups = groupByModel(filteredPicks);
  const untickedFiltered = filteredPicks.filter((r) => !pickedSet.has(r.alias)).length;
  const tickAllTooMany = maxModels !== null && picked.length + untickedFiltered > maxModels;
  const tagsPresent = TAG_ORDER.filter((tag) => picks.some((r) => r.status?.tags.includes(tag)));
  const vendorTicked = (vendor: string) => picks.filter((r) => (r.vendor ?? "") === vendor && pickedSet.has(r.alias)).length;

  const lowIndex = filter.minRatio != null ? Math.max(0, ratios.indexOf(filter.minRatio)) : 0;
  const highIndex = filter.maxRatio != null ? Math.max(0, ratios.indexOf(filter.maxRatio)) : ratios.length - 1;
  const setRange = (a: number, b: number) => {
    const [low, high] = a <= b ? [a, b] : [b, a];
    page.setPickFilter({
      minRatio: low <= 0 ? null : ratios[low],
      maxRatio: high >= ratios.length - 1 ? null : ratios[high],
    });
  };

  const openCard = (alias: string) => (e: MouseEvent<HTMLElement> | FocusEvent<HTMLElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    setHover({ alias, left: detailCardLeft(box.left, window.innerWidth), top: box.bottom + 8, at: Date.now() });
  };
  const hovered = hover ? picks.find((r) => r.alias === hover.alias) : undefined;

  let statusLine =
    maxModels !== null ? formatText("已选 {0} 条线路，最多 {1} 条", picked.length, maxModels) : formatText("已选 {0} 条线路", picked.length);
  if (picked.length === 0) statusLine += " " + "先勾选至少一条。";
  if (access.overLimit) statusLine += " " + formatText("超过 {0} 条了，去掉一些再写入。", maxModels!);
  if (needsLocalRoute(profile.id, picked))
    statusLine += " " + formatText("勾选里有别家的线路：写入后，vantrel 客户端开着时 {0} 才用得了模型。", label);

  return (
    <form
      className="rp-form"
      onSubmit={(e) => {
        e.preventDefault();
        void page.apply();
      }}
    >
      <div role="tablist" aria-label={t("厂商")} className="rp-vendors" data-tour="vendors">
        <button
          type="button"
          role="tab"
          aria-selected={selectedVendor === undefined}
          className="rp-vendor"
          disabled={busy}
          onClick={() => page.setPickFilter({ vendors: [] })}
        >
          {t("全部")} <span className="rp-count">{picks.length}</span>
          {picked.length > 0 && <span className="rp-ticked">{picked.length}</span>}
        </button>
        {access.pickVendors.map(({ vendor, count }) => {
          const ticked = vendorTicked(vendor);
          return (
            <button
              key={vendor || "\u0000"}
              type="button"
              role="tab"
              aria-selected={selectedVendor === vendor}
              className="rp-vendor"
              disabled={busy}
              onClick={() => page.setPickFilter({ vendors: [vendor] })}
            >
              {vendor !== "" && (
                <span className="rp-vendor-icon" aria-hidden="true">
                  <IconImage icon={vendorIcons[vendor]} size={18} fallback={<span>{vendor.charAt(0).toUpperCase()}</span>} />
                </span>
              )}
              {vendor === "" ? t("其他") : vendor} <span className="rp-count">{count}</span>
              {ticked > 0 && (
                <span className="rp-ticked" aria-label={t("已选 {0} 条", ticked)}>
                  {ticked}
                </span>
              )}
            </button>
          );
        })}
      </div>

      <fieldset className="rp-filters" aria-label={t("筛选")} disabled={busy}>
        {ratios.length >= 2 && (
          <div className="rp-filter-row" data-tour="ratio">
            <span className="rp-filter-label">{t("倍率")}</span>
            <span className="tp-small">{ratioText(ratios[0])}</span>
            <Slider.Root
              className="rp-slider"
              min={0}
              max={ratios.length - 1}
              step={1}
              minStepsBetweenThumbs={0}
              value={[lowIndex, highIndex]}
              disabled={busy}
              onValueChange={([a, b]) => setRange(a, b)}
            >
              <Slider.Track className="rp-slider-track">
                <Slider.Range className="rp-slider-range" />
              </Slider.Track>
              <Slider.Thumb className="rp-slider-thumb" aria-label={t("最低倍率")} />
              <Slider.Thumb className="rp-slider-thumb" aria-label={t("最高倍率")} />
            </Slider.Root>
            <span className="tp-small">{ratioText(ratios[ratios.length - 1])}</span>
            <select aria-label={t("最低倍率")} value={lowIndex} onChange={(e) => setRange(Number(e.target.value), highIndex)}>
              {ratios.map((r, i) => (
                <option key={r} value={i}>
                  {ratioText(r)}
                </option>
              ))}
            </select>
            <span>{t("到")}</span>
            <select aria-label={t("最高倍率")} value={highIndex} onChange={(e) => setRange(lowIndex, Number(e.target.value))}>
              {ratios.map((r, i) => (
                <option key={r} value={i}>
                  {ratioText(r)}
                </option>
              ))}
            </select>
          </div>
        )}
        <div className="rp-filter-row" data-tour="rate">
          <span className="rp-filter-label">{t("成功率")}</span>
          <label className="rp-check">
            <input
              type="checkbox"
              checked={filter.minSuccessRate != null}
              onChange={(e) => page.setPickFilter({ minSuccessRate: e.target.checked ? rate : null })}
            />
            {t("排除成功率低于这个值的线路")}
          </label>
          <select
            aria-label={t("成功率下限")}
            value={rate}
            onChange={(e) => {
              const value = Number(e.target.value);
              setRate(value);
              if (filter.minSuccessRate != null) page.setPickFilter({ minSuccessRate: value });
            }}
          >
            {SUCCESS_THRESHOLDS.map((v) => (
              <option key={v} value={v}>
                {v}%
              </option>
            ))}
          </select>
          <span className="tp-small">{t("最近 24 小时，上游没给数据的不排除")}</span>
        </div>
        {tagsPresent.length > 0 && (
          <div className="rp-filter-row" data-tour="tags">
            <span className="rp-filter-label">{t("标签")}</span>
            {tagsPresent.map((tag) => {
              const on = filter.tags?.includes(tag) ?? false;
              const count = picks.filter((r) => r.status?.tags.includes(tag)).length;
              return (
                <button
                  key={tag}
                  type="button"
                  aria-pressed={on}
                  className="rp-tag-toggle"
                  onClick={() =>
                    page.setPickFilter({ tags: on ? (filter.tags ?? []).filter((x) => x !== tag) : [...(filter.tags ?? []), tag] })
                  }
                >
                  {t(TAG_TEXT[tag])} <span className="rp-count">{count}</span>
                </button>
              );
            })}
          </div>
        )}
      </fieldset>

      <div className="rp-search" data-tour="search">
        <input
          type="search"
          aria-label={t("搜索模型")}
          placeholder={t("搜索模型名，比如 deepseek")}
          value={filter.search ?? ""}
          disabled={busy}
          onChange={(e) => page.setPickFilter({ search: e.target.value })}
          onKeyDown={(e) => {
            // Enter writes even while the write button is disabled, so the plan builder can say why not.
            if (e.key !== "Enter") return;
            e.preventDefault();
            void page.apply();
          }}
        />
      </div>

      <div className="rp-summary">
        <span aria-live="polite">{t(formatText("筛出 {0} 个模型、{1} 条线路", groups.length, filteredPicks.length))}</span>
        <span className="rp-summary-actions">
          {tickAllTooMany && <span className="rp-warn">{t(formatText("超过 {0} 条，先筛选再全选", maxModels!))}</span>}
          <button
            type="button"
            className="btn btn-ghost btn-sm"
            disabled={busy || filteredPicks.length === 0 || tickAllTooMany}
            onClick={() => page.setPicked(filteredPicks.map((r) => r.alias), true)}
          >
            <span className="btn-label">{t(formatText("全选筛出的 {0} 条", filteredPicks.length))}</span>
          </button>
          <button type="button" className="btn btn-ghost btn-sm" disabled={busy || picked.length === 0} onClick={() => page.clearPicked()}>
            <span className="btn-label">{t("清空已选")}</span>
          </button>
        </span>
      </div>

      <div className="rp-models" aria-label={t("模型清单")} role="group">
        {filteredPicks.length === 0 ? (
          <p className="tp-muted">{t("没有符合条件的线路。放宽筛选条件试试。")}</p>
        ) : (
          groups.map((group) => {
            const ticked = group.rows.filter((r) => pickedSet.has(r.alias)).length;
            const tri = ticked === 0 ? "none" : ticked === group.rows.length ? "all" : "some";
            const anyTicked = picks.some((r) => r.model === group.model && pickedSet.has(r.alias));
            const vendorName = group.vendor ?? t("其他");
            return (
              <div key={group.model} className="rp-model" data-tour="model">
                <div className="rp-model-head">
                  <label className="rp-model-name" data-tour-pin="name">
                    <TriBox
                      state={tri}
                      label={group.model}
                      disabled={busy}
                      onClick={() => page.setPicked(group.rows.map((r) => r.alias), tri !== "all")}
                    />
                    <strong>{group.model}</strong>
                  </label>
                  <span className="tp-small">
                    {ticked > 0
                      ? t(formatText("{0} · 已选 {1} / {2} 条", vendorName, ticked, group.rows.length))
                      : t(formatText("{0} · {1} 条线路", vendorName, group.rows.length))}
                  </span>
                  {anyTicked && access.contextSizes.length > 0 && (
                    <ContextSizePicker
                      title={t(formatText("{0} 的上下文大小", group.model))}
                      value={access.form.contextByModel[group.model] ?? access.contextWindow}
                      sizes={access.contextSizes}
                      custom={access.contextCustom}
                      disabled={busy}
                      onChange={(size) => page.setModelContext(group.model, size)}
                    />
                  )}
                </div>
                <div className="rp-chips" data-tour-pin="lines">
                  {group.rows.map((row) => {
                    const on = pickedSet.has(row.alias);
                    const tags = TAG_ORDER.filter((tag) => row.status?.tags.includes(tag));
                    return (
                      <label
                        key={row.alias}
                        className={on ? "rp-chip rp-chip-on" : "rp-chip"}
                        onMouseEnter={openCard(row.alias)}
                        onMouseLeave={() => setHover(null)}
                        onFocus={openCard(row.alias)}
                        onBlur={() => setHover(null)}
                      >
                        <input
                          type="checkbox"
                          aria-label={row.alias}
                          checked={on}
                          disabled={busy}
                          onChange={(e) => page.setPicked([row.alias], e.target.checked)}
                        />
                        {on && (
                          <span className="rp-tick" aria-hidden="true">
                            ✓
                          </span>
                        )}
                        <span className="rp-chip-ratio">{row.ratio !== null ? ratioText(row.ratio) : row.alias}</span>
                        <HealthBadge status={row.status} />
                        {tags.slice(0, 2).map((tag) => (
                          <span key={tag} className="rp-tag">
                            {t(TAG_TEXT[tag])}
                          </span>
                        ))}
                        {tags.length > 2 && <span className="rp-tag">{t("+{0}", tags.length - 2)}</span>}
                      </label>
                    );
                  })}
                </div>
              </div>
            );
          })
        )}
      </div>

      <div className="rp-write" data-tour="write">
        {access.showDefaultModel && picked.length > 0 && (
          <label className="tp-field tp-field-inline">
            <span className="tp-field-title">{t("默认用哪个")}</span>
            <select value={access.model ?? ""} disabled={busy} onChange={(e) => page.selectModel(e.target.value)}>
              {picked.map((alias) => (
                <option key={alias} value={alias}>
                  {alias}
                </option>
              ))}
            </select>
          </label>
        )}
        <WriteButtons access={access} page={page} />
        <p className={access.overLimit ? "rp-status rp-warn" : "rp-status"}>{t(statusLine)}</p>
      </div>
      {hover && hovered && <DetailCard row={hovered} left={hover.left} top={hover.top} openedAt={hover.at} />}
    </form>
  );
}
