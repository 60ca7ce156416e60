// Follows the system appearance before the first paint and on every later change; the page stays
// "dark" when the appearance query is unavailable. There is no manual choice of theme.
(function () {
  try {
    var root = document.documentElement;
    var query = window.matchMedia("(prefers-color-scheme: light)");
    var apply = function () {
      root.setAttribute("data-theme", query.matches ? "light" : "dark");
    };
    apply();
    if (typeof query.addEventListener === "function") query.addEventListener("change", apply);
    else if (typeof query.addListener === "function") query.addListener(apply);
  } catch (e) {
    // Keep the page's own "dark".
  }
})();
