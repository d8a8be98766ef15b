// Loaded as a classic script in the head so the theme applies before the
// first paint; the page modules reach it through style.js.
(function () {
  var THEMES = [
    { title: "Square White", path: "square_white" },
    { title: "Square Dark", path: "square_dark" },
    { title: "Round White", path: "round_white" },
    { title: "Round Dark", path: "round_dark" },
  ];
  var DEFAULT = "round_dark";
  // Names stored before the themes were renamed.
  var LEGACY = { mirlot_dark_highcontrast: "round_dark", mirlot_default: "round_white", mirlot_white: "round_white" };

  function map(name) {
    for (var i = 0; i < THEMES.length; i++) if (THEMES[i].path === name) return name;
    return Object.prototype.hasOwnProperty.call(LEGACY, name) ? LEGACY[name] : DEFAULT;
  }

  function show(path) {
    document.getElementById("theme-sheet").setAttribute("href", "/css/" + path + ".css");
    document.documentElement.setAttribute("data-theme", path);
  }

  function stored() {
    try {
      return localStorage.getItem("theme");
    } catch (e) {
      return null; // storage refused: fall back to the program's theme
    }
  }

  window.mirlotTheme = { THEMES: THEMES, DEFAULT: DEFAULT, map: map, show: show, stored: stored };
  var start = document.getElementById("theme-sheet").getAttribute("data-start-theme");
  show(map(stored() || start));
})();
