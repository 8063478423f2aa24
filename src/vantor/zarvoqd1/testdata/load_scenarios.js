// Scenarios of the page-load benchmark (see browser_driver.js).
"use strict";

const { login } = require("./scenario_helpers.js");

module.exports = {
  // Each page of args.pages loaded args.rounds times, in turn, after two loads of each that
  // fill the browser's cache: the time from the start of the navigation to its load event,
  // in ms, per page. Pages follow each other, so no load is a reload of the same address.
  async pageLoads({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    const load = async (path) => {
      await page.goto(at(path), { waitUntil: "load" });
      return page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventStart);
    };
    for (let i = 0; i < 2; ++i) for (const path of args.pages) await load(path);
    values.ms = args.pages.map(() => []);
    for (let r = 0; r < args.rounds; ++r) {
      for (let p = 0; p < args.pages.length; ++p) values.ms[p].push(await load(args.pages[p]));
    }
  },
};
