// File drop, paste and upload for the text area "doc" of the add and edit forms. Each file is
// posted to /upload.htm, which answers with a document line referencing the stored file; the
// line is put at the cursor (replacing the selection).
(function () {
  "use strict";

  function insert(area, text) {
    var start = area.selectionStart, end = area.selectionEnd;
    area.value = area.value.slice(0, start) + text + area.value.slice(end);
    area.selectionStart = area.selectionEnd = start + text.length;
    area.dispatchEvent(new Event("input", {bubbles: true}));
  }

  // The answer is a page like any other, its file names escaped for HTML: the text area
  // takes them as they are (a text area's content is text, never markup).
  function decoded(html) {
    var t = document.createElement("textarea");
    t.innerHTML = html;
    return t.value;
  }

  function upload(area, file) {
    var data = new FormData();
    data.append("file", file, file.name);
    data.append("author", "");
    data.append("folder", "default");
    data.append("UploadFiles", "true");
    data.append("message", "fileDropBox");
    return fetch("/upload.htm", {method: "POST", body: data, credentials: "same-origin"})
      .then(function (r) {
        if (!r.ok) throw new Error("upload failed: " + r.status);
        return r.text();
      })
      .then(function (line) { insert(area, decoded(line.trim())); })
      .catch(function (err) { window.alert(err.message); });
  }

  function start() {
    var area = document.getElementById("doc");
    if (!area) return;
    area.addEventListener("dragover", function (ev) { ev.preventDefault(); });
    area.addEventListener("drop", function (ev) {
      if (!ev.dataTransfer || !ev.dataTransfer.files.length) return;
      ev.preventDefault();
      Array.prototype.forEach.call(ev.dataTransfer.files, function (f) { upload(area, f); });
    });
    area.addEventListener("paste", function (ev) {
      var items = (ev.clipboardData && ev.clipboardData.items) || [];
      var files = [];
      Array.prototype.forEach.call(items, function (it) {
        if (it.kind === "file" && (it.type.indexOf("image") >= 0 || it.type === "application/pdf")) {
          var f = it.getAsFile();
          if (f) files.push(f);
        }
      });
      if (!files.length) return;
      ev.preventDefault();
      files.forEach(function (f) { upload(area, f); });
    });
    var chooser = document.getElementById("uploadFiles");
    var button = document.getElementById("uploadButton");
    if (chooser && button) {
      button.addEventListener("click", function (ev) {
        ev.preventDefault();
        Array.prototype.forEach.call(chooser.files, function (f) { upload(area, f); });
        chooser.value = "";
      });
    }
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
