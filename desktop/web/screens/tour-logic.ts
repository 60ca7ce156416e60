// The guided tour's steps, texts and geometry, and the phase that decides whether the welcome, the
// tour or nothing shows. Pure apart from the seen flag in local storage.
//
//   const card = placeStepCard(spot, stage, { width: 370, height: 220 });
//   const phase = new TourPhaseState(window.localStorage);

export type TourPhase = "off" | "welcome" | "running";
export type StepId = "tools" | "vendors" | "ratio" | "rate" | "tags" | "search" | "model" | "write";

export interface TourStep {
  id: StepId;
  name: string;
  title: string;
  body: string | readonly string[];
}

export const TOUR_STEPS: readonly TourStep[] = [
  {
    id: "tools",
    name: "客户端",
    title: "先选要接入的工具",
    body: "这台电脑上找到的工具排在上面，没找到的在下面。点哪个，右边就是它的接入设置；右侧的小字是它现在的状态。讲解里先选了 {0}。",
  },
  {
    id: "vendors",
    name: "厂商",
    title: "点厂商，只看这一家的模型",
    body: "灰色数字是这家有几条线路，绿色圆点是你在这家已经勾了几条。换到别家，之前勾的不会丢。“全部”是所有厂商一起看。",
  },
  {
    id: "ratio",
    name: "倍率调节",
    title: "倍率决定价格，拖两端划个范围",
    body: "同一个模型常有几条线路，倍率不同：倍率越低越便宜。拖动左右两个圆点，或直接在右边选数值，下面就只剩这个范围里的线路。",
  },
  {
    id: "rate",
    name: "成功率调节",
    title: "不想要不稳的线路，就勾上这个",
    body: "勾上后，最近 24 小时成功率低于右边这个数的线路会被排除；数值可以改。上游没给成功率数据的线路不会被排除。",
  },
  {
    id: "tags",
    name: "标签",
    title: "按线路的特点挑",
    body: "热门是用的人多，稳定是成功率高，首字快、输出快、响应快是速度上的长处。点一个标签，只看带这个标签的线路；可以点多个。数字是有几条线路带这个标签。",
  },
  {
    id: "search",
    name: "搜索",
    title: "记得名字，直接搜",
    body: "输入模型名的一部分就行，比如 deepseek。搜索和上面的厂商、倍率、成功率、标签是叠加的：都满足的才留下。",
  },
  {
    id: "model",
    name: "模型行",
    title: "一行一个模型，勾上要用的",
    body: [
      "勾模型名，是把它的线路全勾上。",
      "下面每个小框是一条线路：倍率加它的标签。只想要其中一条，就单独勾那条。",
      "勾了之后右边能改上下文大小，一般保持 1M。",
    ],
  },
  {
    id: "write",
    name: "写入",
    title: "选好默认模型，点“写入”",
    body: "“默认用哪个”是工具一打开就用的模型，其余勾选的在工具的模型菜单里切换。真实使用时，这一步把地址、Key 和勾选的模型写进工具的配置文件；它原来的配置会留着，断开时还给你。",
  },
];

export const TOUR_TEXT = {
  entry: "使用教程",
  welcomeLabel: "新手引导",
  welcomeTag: "第一次打开",
  welcomeTitle: "花 1 分钟，把这一页从上到下讲一遍",
  welcomeBody:
    "就在这个页面上讲，一行一行来：选工具、选厂商、调倍率和成功率、标签、搜索、勾模型、写入。讲解时用的是示例数据，点“写入”也不会改动这台电脑上的任何文件。",
  welcomeStart: "开始讲解",
  welcomeSkip: "先不看",
  welcomeNote: "以后想再看，点右上角的“使用教程”。",
  bannerTag: "讲解中",
  banner: "页面是真的，数据是示例。在这里怎么点都不会改动这台电脑上的任何文件。",
  exit: "退出讲解",
  progress: "{0} / {1} · {2}",
  previous: "上一行",
  next: "下一行",
  tryWrite: "点一下“写入”试试",
  writeNote: "现在是讲解：点了只走一遍流程，不写任何文件。",
  doneTag: "讲完了",
  doneTitle: "写入之后是这个样子",
  doneBody:
    "左边显示“已接入”，右边是写进去的内容。新开一个终端窗口，工具就用上这里的模型了。想换模型或断开，随时回到这一页；断开会把工具原来的配置还回去。",
  doneStart: "开始接入我的工具",
  doneAgain: "再讲一遍",
  doneNote: "点“开始”退出讲解，回到你自己的数据。",
} as const;

export const SEEN_KEY = "vantrel.tour.seen";
export const HIGHLIGHT_PAD = 6;
export const CARD_GAP = 16;
export const EDGE = 8;
export const DONE_GAP = 24;
export const UNMEASURED_CARD = { width: 360, height: 200 };

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}
export interface Size {
  width: number;
  height: number;
}

/** The region padded by 6 on every side and cut to the stage. */
export function padRegion(region: Rect, stage: Size): Rect {
  const left = Math.max(0, region.left - HIGHLIGHT_PAD);
  const top = Math.max(0, region.top - HIGHLIGHT_PAD);
  const right = Math.min(stage.width, region.left + region.width + HIGHLIGHT_PAD);
  const bottom = Math.min(stage.height, region.top + region.height + HIGHLIGHT_PAD);
  return { left, top, width: right - left, height: bottom - top };
}

function clamp(value: number, upper: number): number {
  if (upper < EDGE) return EDGE;
  return Math.min(Math.max(value, EDGE), upper);
}

function clampCard(left: number, top: number, stage: Size, card: Size) {
  return { left: clamp(left, stage.width - card.width - EDGE), top: clamp(top, stage.height - card.height - EDGE) };
}

export function centreCard(stage: Size, card: Size) {
  return {
    left: Math.max(EDGE, Math.round((stage.width - card.width) / 2)),
    top: Math.max(EDGE, Math.round((stage.height - card.height) / 2)),
  };
}

/** Beside the region where it fits (left preferred when it has at least as much room), else below or above. */
export function placeStepCard(region: Rect | null, stage: Size, card: Size): { left: number; top: number } {
  if (!region) return centreCard(stage, card);
  const right = region.left + region.width;
  const bottom = region.top + region.height;
  const spaceLeft = region.left - CARD_GAP;
  const spaceRight = stage.width - right - CARD_GAP;
  let left: number;
  let top: number;
  if (spaceLeft >= card.width + EDGE && spaceLeft >= spaceRight) {
    left = region.left - CARD_GAP - card.width;
    top = region.top;
  } else if (spaceRight >= card.width + EDGE) {
    left = right + CARD_GAP;
    top = region.top;
  } else {
    left = region.left;
    top = bottom + CARD_GAP;
    if (top + card.height > stage.height - EDGE) top = region.top - CARD_GAP - card.height;
  }
  return clampCard(left, top, stage, card);
}

export function placeDoneCard(done: readonly Rect[], stage: Size, card: Size): { left: number; top: number } {
  const last = done[done.length - 1];
  if (!last) return centreCard(stage, card);
  return clampCard(last.left, last.top + last.height + DONE_GAP, stage, card);
}

export function unionRect(rects: readonly Rect[]): Rect | null {
  if (rects.length === 0) return null;
  const left = Math.min(...rects.map((r) => r.left));
  const top = Math.min(...rects.map((r) => r.top));
  const right = Math.max(...rects.map((r) => r.left + r.width));
  const bottom = Math.max(...rects.map((r) => r.top + r.height));
  return { left, top, width: right - left, height: bottom - top };
}

/** Storage as far as the seen flag needs it; either call may throw. */
export interface FlagStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** Whether the welcome has been answered; unreadable storage counts as answered, so it never nags. */
export function readSeen(storage: FlagStorage | null): boolean {
  try {
    return storage ? storage.getItem(SEEN_KEY) === "1" : true;
  } catch {
    return true;
  }
}

export function writeSeen(storage: FlagStorage | null): void {
  try {
    storage?.setItem(SEEN_KEY, "1");
  } catch {
    // The welcome may come back on the next visit; nothing else is lost.
  }
}

/** The tour phase of one signed-in frame: welcome once, then only what the user opens. */
export class TourPhaseState {
  private chosen: TourPhase;

  constructor(private readonly storage: FlagStorage | null) {
    this.chosen = readSeen(storage) ? "off" : "welcome";
  }

  phase(available: boolean): TourPhase {
    return available ? this.chosen : "off";
  }

  start(): void {
    writeSeen(this.storage);
    this.chosen = "running";
  }

  skip(): void {
    writeSeen(this.storage);
    this.chosen = "off";
  }

  open(): void {
    this.chosen = "running";
  }

  exit(): void {
    this.chosen = "off";
  }
}

export function defaultStorage(): FlagStorage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}
