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

  // The theme asked for with ?theme= holds for the rest of the session.
  async themeHolds({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    const theme = async (path) => {
      await page.goto(at(path));
      return page.getAttribute("html", "data-bs-theme");
    };
    values.themes = [
      await theme(args.item),
      await theme(args.item + "?theme=dark"),
      await theme(args.item),
      await theme("/login"),
      await theme(args.item + "?theme=light"),
      await theme(args.item),
    ];
    // MathJax and the style sheets came from this server.
    values.mathjax = await page.evaluate(() => typeof window.MathJax === "object" && !!window.MathJax.version);
    values.font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
  },

  // Drag an item of the side bar onto the trash, confirm the move dialog: the item goes there.
  async dragToTrash({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at(args.item));
    const source = page.locator('.sidebar a.dragid[data-id="' + args.id + '"]');
    values.draggable = await source.getAttribute("draggable");
    values.trashDraggable = await page.locator("#trashIcon").getAttribute("draggable");
    await source.dragTo(page.locator("#trashIcon"));
    await page.locator("#moveDialog.show").waitFor();
    values.dialog = (await page.textContent("#moveText")).trim();
    values.fields = await page.evaluate(() => {
      const f = document.getElementById("moveForm");
      return ["f", "srcId", "destId", "rel"].map((n) => f.elements[n].value).join(" ");
    });
    await Promise.all([page.waitForNavigation(), page.click("#moveOk")]);
    values.after = here(page);
    values.left = await page.locator('.sidebar a.dragid[data-id="' + args.id + '"]').count();
    await page.goto(at("/item/3"));
    values.inTrash = await page.locator('.sidebar a.dragid[data-id="' + args.id + '"]').count();
  },

  // A PNG pasted into the text area of an edit form is uploaded and referenced in the text.
  async pasteImage({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at("/edit"));
    await page.fill("#doc", "before ");
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], "image.png", { type: "image/png" }));
      const area = document.getElementById("doc");
      area.focus();
      area.selectionStart = area.selectionEnd = area.value.length;
      area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, args.png);
    await page.waitForFunction(() => document.getElementById("doc").value.includes("]("));
    values.text = await page.inputValue("#doc");
    const m = values.text.match(/\]\((\/file\/[^ )]+)/);
    if (!m) throw new Error("no file reference in " + values.text);
    const reply = await page.request.get(at(m[1]));
    values.status = reply.status();
    values.type = reply.headers()["content-type"];
    values.size = (await reply.body()).length;
    values.selects = await page.locator(".ts-wrapper").count();
  },

  // Request values shown by the login page stay text: nothing of them runs or becomes markup.
  async reflectedValues({ page, at, args, values }) {
    await page.goto(at("/login?redirect=" + encodeURIComponent(args.probe) + "&message=" + encodeURIComponent(args.probe)));
    values.ran = await page.evaluate(() => window.__probe === 1);
    values.injected = await page.locator("#probe").count();
    values.message = (await page.textContent("#loginMessage")).trim();
    values.redirect = await page.inputValue("#loginForm input[name=redirect]");
  },

  // A paged print view: Paged.js lays out at least one page once MathJax is done.
  async printView({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at(args.path));
    await page.locator(".pagedjs_page").first().waitFor();
    values.pages = await page.locator(".pagedjs_page").count();
    values.math = await page.locator(".pagedjs_page mjx-container svg").count();
    values.title = await page.title();
  },

  // A document on disk through the document template, and its print link.
  async documentAndPrint({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at(args.path));
    values.heading = (await page.textContent(".wiki h1")).trim();
    values.navbar = await page.locator("nav.navbar").count();
    await Promise.all([page.waitForNavigation(), page.click("#printLink")]);
    values.printURL = here(page);
    await page.locator(".pagedjs_page").first().waitFor();
    values.pages = await page.locator(".pagedjs_page").count();
  },
};
