// Loads MathJax only on pages that hold TeX: text between the delimiters the page's MathJax
// settings name ($...$, \(...\), and MathJax's display forms $$...$$, \[...\], \begin{..}),
// outside the elements MathJax leaves alone. The bundle's URL is the script's data-mathjax.
// A print page (PagedConfig.auto false) is laid out by MathJax's pageReady when MathJax
// loads, else here once the document is parsed.
(function () {
  "use strict";
  var script = document.currentScript;
  var bundle = script && script.dataset.mathjax;
  var skipped = /^(SCRIPT|NOSCRIPT|STYLE|TEXTAREA|PRE|CODE|ANNOTATION|ANNOTATION-XML)$/;
  var tex = /\$[^$]+\$|\\\([\s\S]*?\\\)|\\\[[\s\S]*?\\\]|\\begin\{[^}]*\}/;

  function holdsMath() {
    if (!document.body) return false;
    var walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT, {
      acceptNode: function (node) {
        for (var e = node.parentNode; e && e !== document.body; e = e.parentNode) {
          if (skipped.test(e.nodeName.toUpperCase())) return NodeFilter.FILTER_REJECT;
        }
        return NodeFilter.FILTER_ACCEPT;
      }
    });
    // Text of one block may be split into several nodes: read it as one, an escaped dollar
    // ("\$") being no delimiter.
    var text = "";
    for (var n = walk.nextNode(); n; n = walk.nextNode()) text += n.nodeValue + "\n";
    return tex.test(text.replace(/\\\$/g, ""));
  }

  function start() {
    if (bundle && holdsMath()) {
      var s = document.createElement("script");
      s.src = bundle;
      document.head.appendChild(s);
    } else if (window.PagedConfig && window.PagedConfig.auto === false && window.PagedPolyfill) {
      window.PagedPolyfill.preview();
    }
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
