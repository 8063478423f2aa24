// A Paged.js handler: a table split over pages repeats its header rows on every page.
(function () {
  "use strict";
  if (!window.Paged) return;

  class RepeatHeaders extends window.Paged.Handler {
    constructor(chunker, polisher, caller) {
      super(chunker, polisher, caller);
      this.heads = {};
    }

    // Keeps a copy of every table's header rows, by table.
    beforeParsed(content) {
      var heads = this.heads;
      content.querySelectorAll("table").forEach(function (table, n) {
        table.setAttribute("data-repeat-table", String(n));
        var head = table.querySelector("thead");
        if (head) heads[n] = head.cloneNode(true);
      });
    }

    // The part of a table that continues on a later page (Paged.js rebuilds it, marked
    // data-split-from, around the first node it puts there, without calling this hook for
    // it) starts with the header rows again, before the page is measured.
    renderNode(clone) {
      var el = clone && (clone.nodeType === 1 ? clone : clone.parentElement);
      var table = el && el.closest ? el.closest("table[data-split-from]") : null;
      if (!table || table.querySelector(":scope > thead")) return;
      var head = this.heads[table.getAttribute("data-repeat-table")];
      if (head) table.insertBefore(head.cloneNode(true), table.firstChild);
    }
  }

  window.Paged.registerHandlers(RepeatHeaders);
})();
