// The one fetch function for every request to the service. Inside the desktop host a request to
// another origin than the page's is sent by the host's HTTP client through its fetch plugin (the web
// view itself is not allowed to reach the service); in a plain browser it is the page's own fetch.
//
//   const res = await serviceFetch("https://console.example/api/v1/logout", { method: "POST" });
import { hostInvoke, hostListen, isDesktopHost } from "./host";

export type FetchLike = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

const CANCELLED = "Request cancelled";
const NO_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function urlText(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

function pageOrigin(): string | null {
  const origin = typeof location !== "undefined" ? location.origin : undefined;
  return origin && origin !== "null" ? origin : null;
}

/** True when the request must leave through the host: an http(s) URL on another origin than the page's. */
export function needsNativeFetch(input: RequestInfo | URL): boolean {
  const url = urlText(input);
  if (!/^https?:\/\//i.test(url)) return false;
  const origin = pageOrigin();
  if (origin === null) return true;
  try {
    return new URL(url).origin !== origin;
  } catch {
    return true;
  }
}

function plainHeaders(headers: HeadersInit | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  if (!headers) return out;
  if (typeof Headers !== "undefined" && headers instanceof Headers) {
    headers.forEach((value, name) => {
      out[name] = value;
    });
  } else if (Array.isArray(headers)) {
    for (const [name, value] of headers) out[name] = String(value);
  } else {
    for (const [name, value] of Object.entries(headers)) out[name] = String(value);
  }
  return out;
}

function hasHeader(headers: Record<string, string>, name: string): boolean {
  const wanted = name.toLowerCase();
  return Object.keys(headers).some((key) => key.toLowerCase() === wanted);
}

export const serviceFetch: FetchLike = (input, init) => {
  if (!isDesktopHost() || !needsNativeFetch(input)) return globalThis.fetch(input, init);
  const headers = plainHeaders(init?.headers);
  let body = init?.body;
  if (typeof URLSearchParams !== "undefined" && body instanceof URLSearchParams) {
    body = body.toString();
    if (!hasHeader(headers, "content-type")) headers["content-type"] = "application/x-www-form-urlencoded";
  }
  return nativeFetch(input, { ...init, headers, body });
};

interface FetchSendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

function cancelled(): Error {
  return new Error(CANCELLED);
}

/** The host's fetch: the request is handed to the native HTTP client and the body read chunk by chunk. */
export async function nativeFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const signal = init?.signal ?? undefined;
  if (signal?.aborted) throw cancelled();

  const request = new Request(input, { ...init, signal: undefined });
  const bytes = new Uint8Array(await request.arrayBuffer());
  const headers = plainHeaders(init?.headers);
  request.headers.forEach((value, name) => {
    if (!hasHeader(headers, name)) headers[name] = value;
  });
  if (signal?.aborted) throw cancelled();

  const requestId = await hostInvoke<number>("plugin:http|fetch", {
    clientConfig: {
      method: request.method,
      url: request.url,
      headers: Object.entries(headers).map(([name, value]) => [name, String(value)]),
      data: bytes.length > 0 ? Array.from(bytes) : null,
    },
  });

  const cancelRequest = () => {
    void hostInvoke("plugin:http|fetch_cancel", { rid: requestId }).catch(() => undefined);
  };
  if (signal?.aborted) {
    cancelRequest();
    throw cancelled();
  }
  signal?.addEventListener("abort", cancelRequest, { once: true });

  let answer: FetchSendAnswer;
  try {
    answer = await hostInvoke<FetchSendAnswer>("plugin:http|fetch_send", { rid: requestId });
  } finally {
    signal?.removeEventListener("abort", cancelRequest);
  }

  const body = NO_BODY_STATUSES.has(answer.status) ? null : bodyStream(answer.rid, signal);
  return withUrl(
    new Response(body, { status: answer.status, statusText: answer.statusText, headers: answer.headers }),
    answer.url,
  );
}

function bodyStream(responseId: number, signal: AbortSignal | undefined): ReadableStream<Uint8Array> {
  let cancelledBody = false;
  const cancelBody = () => {
    if (cancelledBody) return;
    cancelledBody = true;
    void hostInvoke("plugin:http|fetch_cancel_body", { rid: responseId }).catch(() => undefined);
  };
  let onAbort: (() => void) | undefined;
  return new ReadableStream<Uint8Array>({
    start(controller) {
      onAbort = () => {
        try {
          controller.error(cancelled());
        } catch {
          // The stream may already be closed.
        }
        cancelBody();
      };
      signal?.addEventListener("abort", onAbort, { once: true });
    },
    async pull(controller) {
      try {
        const chunk = await hostInvoke<number[]>("plugin:http|fetch_read_body", { rid: responseId });
        if (signal?.aborted) return;
        const data = Uint8Array.from(chunk ?? [1]);
        if (data.length === 0 || data[data.length - 1] === 1) {
          if (onAbort) signal?.removeEventListener("abort", onAbort);
          cancelledBody = true;
          controller.close();
          return;
        }
        controller.enqueue(data.subarray(0, data.length - 1));
      } catch (e) {
        if (onAbort) signal?.removeEventListener("abort", onAbort);
        controller.error(e);
        cancelBody();
      }
    },
    cancel() {
      if (onAbort) signal?.removeEventListener("abort", onAbort);
      cancelBody();
    },
  });
}

// A Response made in script has an empty url; the final URL of the host's answer is kept, on copies too.
function withUrl(response: Response, url: string): Response {
  const clone = response.clone.bind(response);
  Object.defineProperty(response, "url", { value: url });
  Object.defineProperty(response, "clone", { value: () => withUrl(clone(), url) });
  return response;
}

/** Host event subscription; resolves with its stop function. */
export const listen = hostListen;
