// The scenarios of the browser tests (see browser_driver.js). Each gets the page, its context,
// the server's base URL, the case's arguments and a values object for what the test checks;
// a scenario that cannot go on throws.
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

async function cookieNames(context) {
  return (await context.cookies()).map((c) => c.name).sort();
}

module.exports = {
  // A visitor asks for an item page with a delete operation: the login page comes instead.
  async visitorSentToLogin({ page, at, args, values }) {
    await page.goto(at(args.path));
    values.url = here(page);
    values.form = await page.locator("#loginForm input[name=User]").count();
  },

  // Log in through the form, land on the page that sent the visitor there, log out.
  async loginAndLogout({ page, context, at, args, values }) {
    await page.goto(at(args.path));
    await page.fill("#User", args.user);
    await page.fill("#Password", args.password);
    await Promise.all([page.waitForNavigation(), page.click("input[name=Login]")]);
    values.landed = here(page);
    values.landedText = (await page.textContent("body")).trim();
    values.cookiesIn = (await cookieNames(context)).join(" ");
    await page.goto(at("/login"));
    await Promise.all([page.waitForNavigation(), page.click("input[name=Logout]")]);
    values.cookiesOut = (await cookieNames(context)).filter((n) => n === "userid").join(" ");
    await page.goto(at(args.path));
    values.afterLogout = here(page);
  },

  // A wrong password keeps the visitor out.
  async wrongPassword({ page, context, at, args, values }) {
    await login(page, at, args.user, args.password);
    values.url = here(page);
    values.cookies = (await cookieNames(context)).filter((n) => n === "userid").join(" ");
  },
};
