// Steps the scenario files share.
"use strict";

// The path and query of the page's address.
function here(page) {
  return page.url().replace(/^https?:\/\/[^/]+/, "");
}

async function login(page, at, user, password) {
  await page.goto(at("/login"));
  await page.fill("#User", user);
  await page.fill("#Password", password);
  await Promise.all([page.waitForNavigation(), page.click("input[name=Login]")]);
}

module.exports = { here, login };
