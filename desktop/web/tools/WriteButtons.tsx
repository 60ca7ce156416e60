// The write bar's buttons, shared by the plain connect form and the route picker.
import { Button } from "../design/Button";
import { currentTranslator, formatText } from "../text/format";
import type { Access, ToolAccessPage } from "./access-state";

export function WriteButtons({ access, page }: { access: Access; page: ToolAccessPage }) {
  const t = currentTranslator();
  const profile = access.selectedProfile!;
  const writing = access.state.writingTool === profile.id;
  const text = writing ? "正在写入…" : access.missingCommand ? "仍然接入" : formatText("写入 {0}", profile.label);
  return (
    <div className="tp-write-buttons">
      <Button type="submit" size="md" variant={access.applyTone === "secondary" ? "ghost" : "primary"} disabled={!access.canWrite}>
        {t(text)}
      </Button>
      {access.form.editing && (
        <Button variant="ghost" size="md" disabled={access.busy} onClick={() => page.cancelEdit()}>
          {t("取消")}
        </Button>
      )}
      <span className="tp-small">{t(formatText("会改这台电脑上 {0} 的配置文件。", profile.label))}</span>
    </div>
  );
}
