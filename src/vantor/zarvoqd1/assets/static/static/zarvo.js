// Drag and drop between items, the move dialog, and the page behaviours the script policy
// keeps out of the markup (no inline handlers): data-submit buttons and password eyes.
// Every element of class "dragid" is a drag source (unless it is the trash, data-id "3") and a
// drop target. A drop asks, in the move dialog, to move the dragged item below the target with
// the target's relation (data-rel); Ok posts f=move, srcId, destId and rel to this page.
// The page end of most pages loads this script with data-source="id" (the item's id is
// dragged); loaded without it, the link's id (data-linkid) is dragged and the move text ends
// the target's title with a full stop.
(function () {
  "use strict";
  var script = document.currentScript;
  var source = (script && script.dataset.source) || "linkid";
  var stop = source === "linkid" ? "." : "";

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function hidden(form, name) {
    var input = el("input", {type: "hidden", name: name});
    form.appendChild(input);
    return input;
  }

  var dialog = el("div", {"class": "modal fade", id: "moveDialog", tabindex: "-1", "aria-hidden": "true"});
  dialog.innerHTML =
    '<div class="modal-dialog modal-dialog-centered"><div class="modal-content">' +
    '<div class="modal-body"><p id="moveText"></p></div>' +
    '<div class="modal-footer">' +
    '<button type="button" class="btn btn-secondary" data-bs-dismiss="modal">Cancel</button>' +
    '<button type="button" class="btn btn-primary" id="moveOk">Ok</button>' +
    '</div></div></div>';
  var form = el("form", {method: "post", id: "moveForm"});
  var fields = {f: hidden(form, "f"), srcId: hidden(form, "srcId"), destId: hidden(form, "destId"), rel: hidden(form, "rel")};
  fields.f.value = "move";
  dialog.appendChild(form);

  function modal() {
    if (!dialog.parentNode) document.body.appendChild(dialog);
    return window.bootstrap.Modal.getOrCreateInstance(dialog);
  }

  // Shows the dialog; the list pages call it for their delete icons (target "3", "Trash").
  window.moveDialog = function (srcId, srcName, destId, destName, rel) {
    if (String(srcId) === String(destId) || String(srcName) === String(destName)) return;
    var text = document.getElementById("moveText") || dialog.querySelector("#moveText");
    text.textContent = "";
    if (destName) {
      text.append("You are about to move ", el("b", {}, srcName), " to ", el("b", {}, destName + stop));
      if (rel) text.append(" with a relation " + rel);
    } else {
      text.append("You are about to remove ", el("b", {}, srcName), " from this list.");
    }
    fields.srcId.value = srcId;
    fields.destId.value = destId;
    fields.rel.value = rel || "";
    form.action = window.location.href;
    modal().show();
  };

  dialog.querySelector("#moveOk").addEventListener("click", function () { form.submit(); });

  // A list row's delete icon (data-trash: the id of the row's link) moves it to the trash.
  document.addEventListener("click", function (ev) {
    var icon = ev.target.closest ? ev.target.closest("[data-trash]") : null;
    if (!icon) return;
    ev.preventDefault();
    window.moveDialog(icon.dataset.trash, icon.dataset.name || "", "3", "Trash", "-");
  });

  // A button with data-submit (a dialog's Ok) submits the form of that id.
  document.addEventListener("click", function (ev) {
    var button = ev.target.closest ? ev.target.closest("[data-submit]") : null;
    if (!button) return;
    var target = document.getElementById(button.dataset.submit);
    if (!target || !target.submit) return;
    ev.preventDefault();
    target.submit();
  });

  // A password field's eye (data-toggle-password: the field's id) shows or hides the password.
  document.addEventListener("click", function (ev) {
    var eye = ev.target.closest ? ev.target.closest("[data-toggle-password]") : null;
    if (!eye) return;
    var field = document.getElementById(eye.dataset.togglePassword);
    if (!field) return;
    var shown = field.type === "text";
    field.type = shown ? "password" : "text";
    var img = eye.querySelector("img");
    if (img) img.src = shown ? "/static/icons/bl/eye.svg" : "/static/icons/bl/eye-off.svg";
  });

  var dragImage = null;
  function install(e) {
    if (e.dataset.id !== "3") e.setAttribute("draggable", "true");
    e.addEventListener("dragstart", function (ev) {
      ev.dataTransfer.setData("text/plain", JSON.stringify({
        id: e.dataset[source] || "", name: e.dataset.name || "", rel: e.dataset.rel || ""}));
      dragImage = dragImage || document.getElementById("dragimg");
      if (dragImage) ev.dataTransfer.setDragImage(dragImage, 0, 0);
    });
    e.addEventListener("dragover", function (ev) { ev.preventDefault(); e.classList.add("dragx"); });
    e.addEventListener("dragleave", function () { e.classList.remove("dragx"); });
    e.addEventListener("drop", function (ev) {
      ev.preventDefault();
      e.classList.remove("dragx");
      var from;
      try {
        from = JSON.parse(ev.dataTransfer.getData("text/plain"));
      } catch (err) {
        return;
      }
      window.moveDialog(from.id, from.name, e.dataset.id || "", e.dataset.name || "", e.dataset.rel || "");
    });
  }

  function start() { document.querySelectorAll(".dragid").forEach(install); }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
