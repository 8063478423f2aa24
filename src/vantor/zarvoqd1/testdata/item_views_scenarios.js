// Scenarios of the worksheet, print, Gantt and import pages (see browser_driver.js).
"use strict";

const { here, login } = require("./scenario_helpers.js");

// The worksheet's rows as four cell texts each.
async function worksheetRows(page) {
  return page.$$eval("#faTable tbody tr", (trs) =>
    trs.map((tr) => Array.from(tr.querySelectorAll("td"), (td) => td.innerText.replace(/\s+/g, " ").trim())));
}

module.exports = {
  // The worksheet page, its colour switch and its depth link.
  async worksheet({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at("/item/" + args.id + "/fa"));
    values.heads = await page.$$eval("#faTable thead th", (ths) => ths.map((th) => th.innerText.trim()));
    values.rows = await worksheetRows(page);
    values.background = await page.$eval("#faTable td.fa-c1", (td) => getComputedStyle(td).backgroundColor);
    await Promise.all([page.waitForNavigation(), page.click("#colorSwitch")]);
    values.colourUrl = here(page);
    values.colourBackground = await page.$eval("#faTable td.fa-c1", (td) => getComputedStyle(td).backgroundColor);
    values.colourRows = (await worksheetRows(page)).length;
    await Promise.all([page.waitForNavigation(), page.click("#depth1")]);
    values.depthUrl = here(page);
    values.depthRows = await worksheetRows(page);
    values.depthCrossed = await page.locator("s#depth1").count();
    values.depthColour = await page.$eval("#faTable td.fa-c1", (td) => getComputedStyle(td).backgroundColor);
  },

  // The print form laid out by the paged-media script: its pages, and the table heads on them.
  async worksheetPrint({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at("/item/" + args.id + "/fa_print?color=true"));
    // The paged-media layout starts once the page (and MathJax, on a page with math) is
    // ready; its chunker says when it has placed every page.
    await page.waitForFunction(() => window.PagedPolyfill && window.PagedPolyfill.chunker && window.PagedPolyfill.chunker.rendered,
                               null, { timeout: 60000 });
    values.pages = await page.locator(".pagedjs_page").count();
    values.pagesWithHead = await page.$$eval(".pagedjs_page", (pages) =>
      pages.filter((p) => p.querySelector("table thead th")).length);
    values.headTexts = await page.$$eval(".pagedjs_page", (pages) =>
      pages.map((p) => Array.from(p.querySelectorAll("table thead th"), (th) => th.innerText.trim()).join("|")));
    values.rows = await page.locator(".pagedjs_page tbody tr.fa-row").count();
    values.logo = await page.$eval(".pagedjs_margin-top-right", (m) => getComputedStyle(m).backgroundImage).catch(() => "");
  },

  // The Gantt chart: where each action's bar starts and how wide it is.
  async gantt({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at("/item/" + args.id + "/gantt"));
    values.bars = await page.$$eval("#gantt svg a", (links) => {
      const out = {};
      for (const a of links) {
        let e = a.nextElementSibling;
        while (e && e.tagName.toLowerCase() !== "rect") e = e.nextElementSibling;
        if (e) out[a.textContent.trim()] = { x: Number(e.getAttribute("x")), w: Number(e.getAttribute("width")) };
      }
      return out;
    });
  },

  // The import form uploads a CSV; the browser lands on the item.
  async importCsv({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at("/item/" + args.id + "/import?link=" + encodeURIComponent(args.link)));
    await page.setInputFiles("#importFile", { name: "objects.csv", mimeType: "text/csv", buffer: Buffer.from(args.csv) });
    await page.selectOption("#importClass", "m");
    await Promise.all([page.waitForNavigation(), page.click("#importSubmit")]);
    values.landed = here(page);
  },
};
