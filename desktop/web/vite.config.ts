import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

const ICON_SOURCE = join(fileURLToPath(new URL(".", import.meta.url)), "node_modules/@lobehub/icons-static-svg/icons");
const ICON_FILE = /^[a-z0-9-]+\.svg$/;

// The brand icons of tools and vendors, served and shipped under "/vendor-icons", every variant of
// each name: the icon rule reaches the word marks too ("OpenAI.Text" is "openai-text.svg"), and the
// vendors of the model access document name them.
function vendorIcons(): Plugin {
  const files = () => (existsSync(ICON_SOURCE) ? readdirSync(ICON_SOURCE).filter((f) => ICON_FILE.test(f)) : []);
  return {
    name: "vantrel-vendor-icons",
    configureServer(server) {
      const shipped = new Set(files());
      server.middlewares.use("/vendor-icons", (req, res, next) => {
        const name = (req.url ?? "").replace(/^\//, "").split("?")[0];
        if (!shipped.has(name)) return next();
        res.setHeader("content-type", "image/svg+xml");
        res.end(readFileSync(join(ICON_SOURCE, name)));
      });
    },
    generateBundle() {
      for (const file of files()) {
        this.emitFile({ type: "asset", fileName: `vendor-icons/${file}`, source: readFileSync(join(ICON_SOURCE, file)) });
      }
    },
  };
}

export default defineConfig({
  esbuild: { jsx: "automatic" },
  plugins: [vendorIcons()],
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, modulePreload: { polyfill: false } },
});
