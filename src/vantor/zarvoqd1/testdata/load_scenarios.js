// Scenarios of the page-load benchmark (see browser_driver.js).
"use strict";

const { login } = require("./scenario_helpers.js");

module.exports = {
  // Each page of args.pages loaded args.rounds times, in turn, after two loads of each that
  // fill the browser's cache: per page, the times in ms from the start of the navigation to
  // its load event (ms), to the end of the page's answer (answer) and to DOMContentLoaded
  // (dom). Pages follow each other, so no load is a reload of the same address.
  async pageLoads({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    const load = async (path) => {
      await page.goto(at(path), { waitUntil: "load" });
      return page.evaluate(() => {
        const n = performance.getEntriesByType("navigation")[0];
        return { ms: n.loadEventStart, answer: n.responseEnd, dom: n.domContentLoadedEventStart };
      });
    };
    for (let i = 0; i < 2; ++i) for (const path of args.pages) await load(path);
    values.ms = args.pages.map(() => []);
    values.answer = args.pages.map(() => []);
    values.dom = args.pages.map(() => []);
    for (let r = 0; r < args.rounds; ++r) {
      for (let p = 0; p < args.pages.length; ++p) {
        const t = await load(args.pages[p]);
        for (const k of ["ms", "answer", "dom"]) values[k][p].push(t[k]);
      }
    }
  },
};
