// The add and edit forms: every element of class "select" becomes a tag selector, every one of
// class "select-empty-create" one that allows an empty choice and new entries; show, hide and
// disable are the helpers of form parts.
(function () {
  "use strict";
  document.querySelectorAll(".select").forEach(function (el) { new TomSelect(el, {create: true, persist: false}); });
  document.querySelectorAll(".select-empty-create").forEach(function (el) {
    new TomSelect(el, {create: true, persist: false, allowEmptyOption: true});
  });
})();
function show(id) { var e = document.getElementById(id); if (e) e.style.display = ""; }
function hide(id) { var e = document.getElementById(id); if (e) e.style.display = "none"; }
function disable(id, off) { var e = document.getElementById(id); if (e) e.disabled = off !== false; }
