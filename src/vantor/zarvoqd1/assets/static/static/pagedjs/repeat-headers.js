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

    // The part of a table that continues on a later page (Paged.js marks it data-split-from)
    // starts with the header rows again.
    renderNode(clone) {
      if (!clone || clone.nodeName !== "TABLE" || !clone.hasAttribute("data-split-from")) return;
      var head = this.heads[clone.getAttribute("data-repeat-table")];
      if (head && !clone.querySelector("thead")) clone.insertBefore(head.cloneNode(true), clone.firstChild);
    }
  }

  window.Paged.registerHandlers(RepeatHeaders);
})();
