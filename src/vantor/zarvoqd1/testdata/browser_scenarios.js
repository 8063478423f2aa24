// The scenarios of the browser tests (see browser_driver.js). Each gets the page, its context,
// the server's base URL, the case's arguments and a values object for what the test checks;
// a scenario that cannot go on throws.
"use strict";

const { here, login } = require("./scenario_helpers.js");

// From now on every page of the context records each call of qdPwn, which injected values
// make, and each refusal of the script policy.
async function watchInjected(context) {
  await context.addInitScript(() => {
    if (window.__qdWatch) return;
    window.__qdWatch = true;
    window.__qdRan = [];
    window.__qdRefused = [];
    window.qdPwn = (n) => window.__qdRan.push(n);
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__qdRefused.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample || "" });
    });
  });
}

// What ran on the page against the watch: the qdPwn calls and the policy's refusals.
async function injected(page) {
  return page.evaluate(() => ({ ran: window.__qdRan || [], refused: (window.__qdRefused || []).map((r) => r.sample) }));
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
    // The style sheets came from this server.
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

  // A PNG pasted into the text area of an add form is uploaded and referenced in the text.
  async pasteImage({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at("/add/1/doc"));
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

  // A page that shows request values (args.path, with args.login a logged-in user's): nothing
  // of them runs or becomes markup. args.fields names what to read: a selector whose text, or
  // (for a form field) whose value, is returned in values.fields.
  async reflectedValues({ page, at, args, values }) {
    if (args.login) await login(page, at, args.user, args.password);
    await page.goto(at(args.path));
    values.ran = await page.evaluate(() => window.__probe === 1);
    values.injected = await page.locator("#probe").count();
    values.fields = [];
    for (const selector of args.fields) {
      const field = page.locator(selector).first();
      const tag = await field.evaluate((e) => e.tagName);
      values.fields.push(tag === "INPUT" ? await field.inputValue() : (await field.textContent()).trim());
    }
  },

  // Searches typed into the root page's search box: the titles and ids each one lists.
  async search({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    values.results = [];
    for (const q of args.queries) {
      await page.goto(at("/"));
      await page.fill("form[action='/search'] input[name=q]", q);
      await Promise.all([page.waitForNavigation(), page.press("form[action='/search'] input[name=q]", "Enter")]);
      values.results.push({
        url: here(page),
        box: await page.inputValue("form[action='/search'] input[name=q]"),
        titles: (await page.locator("#titles a").allTextContents()).map((t) => t.trim()),
        ids: (await page.locator("#ids a").allTextContents()).map((t) => t.trim()),
      });
    }
  },

  // A logged-in user asks for a top-level name that does not exist: the root page sends the
  // browser on to the not-found page, which shows the address as text.
  async notFound({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at(args.path));
    await page.waitForURL(/\/notfound\?purl=/);
    values.url = here(page);
    values.asked = new URL(at(args.path)).pathname;
    values.text = (await page.textContent("body")).trim();
    values.ran = await page.evaluate(() => window.__probe === 1);
    values.injected = await page.locator("#probe").count();
  },

  // Pages of args.pages, each until its load event: which asked for MathJax's files, ran it
  // (and, with math, once MathJax is done, how many formulas it set), and what their TeX
  // delimiters left as text. A page that loads MathJax has asked for it by its load event
  // (the loader's script delays it).
  async mathOnDemand({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    values.pages = [];
    for (const path of args.pages) {
      const asked = [];
      const seen = (r) => { if (r.url().includes("/static/mathjax/")) asked.push(new URL(r.url()).pathname); };
      page.on("request", seen);
      await page.goto(at(path), { waitUntil: "load" });
      const ran = await page.evaluate(() => !!(window.MathJax && window.MathJax.version));
      if (ran) await page.evaluate(() => window.MathJax.startup.promise);
      page.off("request", seen);
      values.pages.push({
        path,
        asked: asked.length > 0,
        bundle: asked.includes("/static/mathjax/tex-svg.js"),
        ran,
        formulas: await page.locator("mjx-container svg").count(),
        tex: await page.evaluate(() => /\$|\\\(/.test(document.body.innerText)),
      });
    }
  },

  // A document view once MathJax has set its formulas: the headers, tables and formulas.
  async documentView({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at(args.path));
    await page.locator(".wiki mjx-container svg").first().waitFor();
    values.headers = (await page.locator(".wiki h1, .wiki h2").allTextContents()).map((t) => t.trim());
    values.cells = (await page.locator(".wiki table th, .wiki table td").allTextContents()).map((t) => t.trim()).slice(0, 3);
    values.math = await page.locator(".wiki mjx-container svg").count();
    values.tableMath = await page.locator(".wiki table mjx-container svg").count();
    values.tex = await page.locator(".wiki").evaluate((e) => e.textContent.includes("\\frac"));
  },

  // The delete button of an item on the trash page (a POST): the page comes back without it.
  async trashDelete({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at("/trash"));
    const button = page.locator("#trashItems form:has(input[name=delId][value='" + args.id + "']) button");
    values.before = await button.count();
    values.method = await page.locator("#trashItems form:has(input[name=delId][value='" + args.id + "'])").getAttribute("method");
    await Promise.all([page.waitForNavigation(), button.click()]);
    values.url = here(page);
    values.after = await button.count();
    values.titles = (await page.locator("#trashItems a").allTextContents()).map((t) => t.trim());
  },

  // Every page reachable from the help index by links below /info, as a visitor: its answer
  // and every image it shows (an image that did not load has no natural width).
  async helpPages({ page, at, values }) {
    const todo = ["/info", "/info/es"], seen = new Set(todo);
    values.pages = [];
    while (todo.length) {
      const path = todo.shift();
      const reply = await page.goto(at(path));
      // A refresh the page asks for has happened by then.
      await page.waitForLoadState("networkidle");
      const images = await page.$$eval("img", (all) => all.map((i) => ({ src: i.getAttribute("src"), ok: i.complete && i.naturalWidth > 0 })));
      values.pages.push({
        path,
        status: reply.status(),
        landed: here(page),
        broken: images.filter((i) => !i.ok).map((i) => i.src),
      });
      const links = await page.$$eval("a[href]", (all) => all.map((a) => a.href));
      for (const link of links) {
        const u = new URL(link);
        if (u.origin !== new URL(at("/")).origin || !u.pathname.startsWith("/info")) continue;
        if (!seen.has(u.pathname)) {
          seen.add(u.pathname);
          todo.push(u.pathname);
        }
      }
    }
  },

  // Every page reachable from / by local links (and GET forms), level by level, as the
  // logged-in user, args.workers pages at a time. Each page must answer below 400, land where
  // it was sent (not on the not-found page or the login), meet no console or page error and
  // load every file it asks for; a link must name its item (no empty path part); the target
  // of every posting form must answer below 400 (values.targets). Pages of one
  // shape are visited once: ids count as "{id}", except that an item and its tabs
  // (/item/<id>/<tab>) and data views are told apart by the role args.names gives the id, and
  // so are the document views of a revision (role "rev"); query values count only where they choose
  // another form of the page; the sections of a document, and the print form of the
  // documents, are one page each. A level's links are taken in page order, so every run
  // chooses the same pages. values.failures: each fault with the page it happened on and the
  // page that linked there; values.visited: the pages in order; values.left: what the cap
  // args.cap left out.
  //
  // Every page also reports what ran against the script policy (values.refused counts the
  // refusals of injected code): a call of qdPwn, which injected values make, is a fault
  // ("injected script ran"), and so is a refusal of code that is not injected (the pages'
  // own scripts must pass the policy). With args.hostile the console's lines on the policy are
  // left to that check, as the stored values are meant to be refused.
  async crawl({ page, context, at, args, values }) {
    await watchInjected(context);
    values.refused = 0;
    await login(page, at, args.user, args.password);
    const origin = new URL(at("/")).origin;
    const local = (u) => (u.startsWith(origin) ? u.slice(origin.length) : u);
    // The tabs of an item, whose rows and links depend on what the item is.
    const tabs = new Set(["", "comps", "types", "events", "causes", "effects", "actions", "outcomes", "dashboard"]);
    // Query values that choose another form of a page; other values (depth, colour, file
    // names, search texts) give the same page.
    const choosing = new Set(["f", "link", "y", "dir", "rev", "type"]);
    const docViews = new Set(["", "print", "side", "clean", "page"]);
    const shape = (u) => {
      if (u.searchParams.has("theme")) return "?theme=" + u.searchParams.get("theme");
      // Every document prints through the one print template.
      if (u.searchParams.get("t") === "print") return "?t=print";
      let parts = u.pathname.split("/");
      try {
        parts = parts.map(decodeURIComponent);
      } catch (e) {
        // Not percent-encoded text: its parts as they stand.
      }
      let own = parts[1] === "item" && parts.length <= 4 && tabs.has(parts[3] || "") && !u.search ? parts[2] : null;
      // The data view of an item's document shows that document's data.
      if (parts[1] === "item" && parts[2] === "data" && parts[3] === "view" && parts.length === 5) own = parts[4];
      // The root and the trash send the browser on; their tabs are any item's.
      if ((own === "1" || own === "3") && parts.length > 3) own = null;
      const path = parts.map((p, i) => {
        // A section of a document, by its header path.
        if (parts[1] === "doc" && i === 3 && !docViews.has(p)) return "{section}";
        const role = args.names[p] || (/^[0-9a-f]{32}$/.test(p) ? "id" : "");
        if (!role) return p;
        return p === own || (role === "rev" && parts[1] === "doc") ? "{" + role + "}" : "{id}";
      });
      const query = [...u.searchParams.keys()].sort().map((k) => k + "=" + (choosing.has(k) ? u.searchParams.get(k) : "*"));
      return path.join("/") + (query.length ? "?" + query.join("&") : "");
    };
    // Operations run on POST only; a link naming one is not followed but shown.
    const operation = (u) => /^(add|upd|del|delUser|addUser|move|copyTree|cleanDB|cleanID|trash|addSequence)$/.test(u.searchParams.get("f") || "");
    const noId = (u) => u.pathname.includes("//") || /^\/(doc|item|edit|add|item\/data|item\/data\/view)\/?$/.test(u.pathname);
    values.visited = [];
    values.targets = [];
    values.failures = [];
    values.skipped = [];

    // One browser page a worker, each with its own record of open requests.
    const workers = [];
    for (let i = 0; i < (args.workers || 1); i++) {
      const w = { page: i === 0 ? page : await context.newPage(), current: null, pending: new Set(), last: Date.now() };
      const fail = (what) => { if (w.current) w.current.failures.push(what); };
      w.listeners = {
        console: (m) => {
          if (m.type() !== "error") return;
          if (args.hostile && m.text().includes("Content Security Policy")) return;
          fail("console: " + m.text());
        },
        pageerror: (e) => fail("page error: " + e.message),
        request: (r) => { w.pending.add(r); w.last = Date.now(); },
        requestfinished: (r) => { w.pending.delete(r); w.last = Date.now(); },
        requestfailed: (r) => {
          w.pending.delete(r);
          w.last = Date.now();
          const f = r.failure();
          if (f && f.errorText !== "net::ERR_ABORTED") fail("request failed: " + local(r.url()) + " " + f.errorText);
        },
        response: (r) => { if (r.status() >= 400) fail("status " + r.status() + ": " + local(r.url())); },
      };
      for (const [name, fn] of Object.entries(w.listeners)) w.page.on(name, fn);
      workers.push(w);
    }
    // Until no request has been open for a moment: scripts, a refresh or a redirect have run.
    // A loaded machine only makes that take longer.
    const settle = async (w) => {
      const end = Date.now() + 60000;
      while (Date.now() < end) {
        await w.page.waitForTimeout(25);
        if (w.pending.size === 0 && Date.now() - w.last >= 100) break;
      }
      await w.page.waitForLoadState("load").catch(() => {});
    };
    // Visits one link; the links of the page it landed on.
    const visit = async (w, { url, from, download, post }) => {
      const failures = [];
      w.current = { failures };
      w.pending.clear();
      const fetched = async (options) => {
        const reply = await w.page.request.get(url.href, options);
        if (reply.status() >= 400) failures.push("status " + reply.status() + ": " + local(url.href));
        await reply.dispose();
      };
      let links = [];
      try {
        if (post) {
          // The target of a form's button must be there; read without its fields, it runs
          // nothing (operations run on POST only).
          await fetched({ maxRedirects: 0 });
        } else if (download) {
          await fetched();
        } else {
          let shown = true;
          try {
            await w.page.goto(url.href);
          } catch (e) {
            // A file the browser saves instead of showing.
            if (!String(e.message).includes("Download is starting")) throw e;
            shown = false;
            await fetched();
          }
          if (shown) {
            await settle(w);
            const landed = new URL(w.page.url());
            if (landed.pathname === "/notfound" && url.pathname !== "/notfound") failures.push("not found: " + local(landed.href));
            if (landed.pathname === "/login" && url.pathname !== "/login") failures.push("sent to the login: " + local(landed.href));
            const policy = await w.page.evaluate(() => ({ ran: window.__qdRan || [], refused: window.__qdRefused || [] }))
              .catch(() => ({ ran: [], refused: [] }));
            for (const n of policy.ran) failures.push("injected script ran: qdPwn(" + n + ")");
            for (const r of policy.refused) {
              if (r.sample.includes("qdPwn")) values.refused++;
              else failures.push("policy refused the page's own code: " + r.directive + " " + r.blocked + " " + r.sample);
            }
            // In-page anchors ("#") lead nowhere else.
            links = await w.page.$$eval("a[href], form", (all) => all.map((e) => e.tagName === "A"
              ? { href: e.getAttribute("href").startsWith("#") ? "" : e.href, download: e.hasAttribute("download") }
              : { href: e.action, post: (e.getAttribute("method") || "get").toLowerCase() === "post" }))
              .catch(() => []);  // a document without a DOM of its own (an image, plain text)
            links = links.map((l) => Object.assign(l, { from: local(landed.href) }));
          }
        }
      } catch (e) {
        failures.push("no page: " + String(e.message).split("\n")[0]);
      }
      w.current = null;
      for (const f of failures) values.failures.push(f + " | on " + local(url.href) + " | linked from " + from);
      return links;
    };

    const start = new URL(at("/"));
    const seen = new Set([shape(start)]);
    let level = [{ url: start, from: "(start)" }];
    try {
      while (level.length && values.visited.length < args.cap) {
        const batch = level.splice(0, args.cap - values.visited.length);
        for (const item of batch) if (!item.post) values.visited.push(local(item.url.href));
        const found = new Array(batch.length);
        let next = 0;
        await Promise.all(workers.map(async (w) => {
          while (next < batch.length) {
            const i = next++;
            found[i] = await visit(w, batch[i]);
          }
        }));
        for (const links of found) {
          for (const link of links) {
            if (!link.href) continue;
            const u = new URL(link.href);
            if (u.origin !== origin) continue;
            u.hash = "";
            if (noId(u)) {
              if (!seen.has(u.href)) values.failures.push("link without its item: " + local(u.href) + " | on " + link.from);
              seen.add(u.href);
              continue;
            }
            const key = (link.post ? "POST " : "") + shape(u);
            if (seen.has(key)) continue;
            seen.add(key);
            if (link.post) values.targets.push(local(u.href));
            if (operation(u)) values.skipped.push(local(u.href) + " | linked from " + link.from);
            else level.push({ url: u, from: link.from, download: link.download, post: link.post });
          }
        }
      }
      values.left = level.map((t) => local(t.url.href));
    } finally {
      for (const w of workers) for (const [name, fn] of Object.entries(w.listeners)) w.page.off(name, fn);
    }
  },

  // A page that args.port serves on the site's host (another origin, unless it is the site's
  // own port) posts a form to args.path as soon as it loads, with the logged-in user's
  // cookies: the answer's status, the Origin the browser sent and whether the login went along.
  async postFromAPage({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    const site = new URL(at("/"));
    const from = site.protocol + "//" + site.hostname + ":" + args.port + "/poster.html";
    const target = site.origin + args.path;
    const fields = Object.entries(args.fields)
      .map(([k, v]) => '<input type="hidden" name="' + k + '" value="' + v + '">').join("");
    await page.route(from, (route) => route.fulfill({
      contentType: "text/html",
      body: '<form method="post" action="' + target + '">' + fields + "</form><script>document.forms[0].submit()</script>",
    }));
    try {
      const posted = page.waitForResponse((r) => r.url() === target && r.request().method() === "POST");
      await page.goto(from);
      const r = await posted;
      values.status = r.status();
      values.origin = await r.request().headerValue("origin");
      values.login = ((await r.request().headerValue("cookie")) || "").includes("userid=");
    } finally {
      await page.unroute(from);
    }
  },

  // An ordinary user types hostile values into the fields of the add and edit forms and
  // saves each: an action and an event below args.id, and args.id itself through its object
  // form. args.values: the values, handed out field by field; values.saved: where each save
  // landed and whether it was saved.
  async hostileForms({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    let n = 0;
    const next = () => args.values[n++ % args.values.length];
    values.saved = [];
    const fill = async (path, fields) => {
      await page.goto(at(path));
      for (const f of fields) if (await page.locator(f).count()) await page.fill(f, next());
      await Promise.all([page.waitForNavigation(), page.click("#saveButton")]);
      values.saved.push(here(page) + " " + (await page.getAttribute("#postOutcome", "data-ok")));
    };
    // A document's text keeps its HTML, so it is not among them; the plan fields take only
    // what the plan reads.
    const texts = ["#x1", "#version"];
    await fill("/add/" + args.id + "/action?link=*", texts.concat(["#prob", "#detection"]));
    await fill("/add/" + args.id + "/event?link=%5B", texts.concat(["#prob", "#detection"]));
    await fill("/edit/" + args.id + "/object", texts.concat(["#x0", "#data"]));
  },

  // A paged print view: Paged.js lays out at least one page once MathJax is done (at once
  // without math).
  async printView({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    await page.goto(at(args.path));
    await page.waitForFunction(() => window.PagedPolyfill && window.PagedPolyfill.chunker && window.PagedPolyfill.chunker.rendered);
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

  // A product built through the page operations (the posts of the add forms), then each item
  // tab: components, types, events with risk, causes, effects, actions, the action checklist
  // and its copy, a component dragged onto the trash, an instance's delete icon, the code
  // path finder and an unknown item.
  async itemPages({ page, at, args, values }) {
    await login(page, at, args.user, args.password);
    // The request context sends no Origin of its own: the one a page of the site would.
    const post = async (path, form) => {
      const r = await page.request.post(at(path), { form, headers: { Origin: new URL(at("/")).origin } });
      if (r.status() !== 200) throw new Error(path + ": status " + r.status());
    };
    const idOf = async (title) => {
      const r = await page.request.get(at("/search_csv.txt?q=" + encodeURIComponent(title)));
      const line = (await r.text()).split("\n").find((l) => (l.split("|---|")[1] || "").startsWith(title + " ("));
      if (!line) throw new Error("not saved: " + title);
      return line.split("|---|")[0];
    };
    // A new item below `upper`: by its own in field, or by a link {y, in, out} whose ends may
    // name the new item as "$obj.id".
    const add = async (upper, fields, link) => {
      const form = { f: "add" };
      for (const [k, v] of Object.entries(fields)) form["obj." + k] = v;
      if (link) for (const [k, v] of Object.entries(link)) form["obj1." + k] = v;
      else form["obj.in"] = upper;
      await post("/item/" + upper, form);
      return idOf(fields.x1);
    };
    const texts = async (selector) => (await page.locator(selector).allInnerTexts()).map((t) => t.trim());
    const open = async (path) => {
      await page.goto(at(path));
      return here(page);
    };
    const below = (upper, y) => ({ y, in: upper, out: "$obj.id" });

    const pump = await add("1", { x1: "Feed pump", y: "m", x0: "feedpump" });
    const motor = await add(pump, { x1: "Motor", y: "m" }, below(pump, "∋"));
    const housing = await add(pump, { x1: "Housing", y: "m" }, below(pump, "∋"));
    await open("/item/" + pump + "/comps");
    values.comps = await texts("#compObjects td:first-child");
    values.activeTab = (await page.textContent(".nav-tabs .active")).trim();

    const type = await add("1", { x1: "Electric motor", y: "m" });
    await add(type, { x1: "Check insulation", y: "a" }, below(type, "*"));
    await post("/item/" + motor, { f: "add", "obj.y": "⊃", "obj.in": type, "obj.out": motor });
    await open("/item/" + motor + "/types");
    values.types = await texts("#typeList td:first-child");
    values.checkLink = await page.locator("#typeList a[href='/item/" + motor + "/check/" + type + "']").count();

    const event = await add(motor, { x1: "Overheating", y: "e", severity: "3", prob: "HIGH", detection: "LOW" }, below(motor, "["));
    await add(event, { x1: "Blocked fan", y: "e" }, { y: "→", in: "$obj.id", out: event });
    await add(event, { x1: "Motor stops", y: "e" }, below(event, "→"));
    await add(event, { x1: "Add thermal fuse", y: "a" }, below(event, "*"));
    await open("/item/" + motor + "/events");
    values.events = await texts("#eventList tr");
    await open("/item/" + event + "/causes");
    values.eventTabs = await texts(".nav-tabs .nav-link");
    values.causes = await texts("#causeList tr");
    await open("/item/" + event + "/effects");
    values.effects = await texts("#effectList tr");
    await open("/item/" + event + "/actions");
    values.actions = await texts("#actionList td:first-child");

    // The type's action is missing until actions-q copies it to the item.
    await open("/item/" + motor + "/actions-q");
    const row = () => page.locator("#actionChecklist tr", { hasText: "Check insulation" });
    values.checkBefore = await row().getAttribute("class");
    await Promise.all([page.waitForNavigation(), row().locator("button").click()]);
    values.checkAfter = await row().getAttribute("class");
    values.copied = await texts("#actionChecklist tr.check-missing");
    await open("/item/" + motor + "/actions");
    values.motorActions = await texts("#actionList td:first-child");

    // Drag and drop onto the trash icon, and a list row's delete icon: both move dialogs.
    await open("/item/" + pump + "/comps");
    await page.locator("#compObjects a.dragid[data-id='" + housing + "']").dragTo(page.locator("#trashIcon"));
    await page.locator("#moveDialog.show").waitFor();
    values.dragDialog = (await page.textContent("#moveText")).trim();
    await Promise.all([page.waitForNavigation(), page.click("#moveOk")]);
    values.compsAfter = await texts("#compObjects td:first-child");
    await open("/item/" + type + "/types");
    await page.locator("#instanceList [data-trash]").first().click();
    await page.locator("#moveDialog.show").waitFor();
    values.deleteDialog = (await page.textContent("#moveText")).trim();
    values.deleteFields = await page.evaluate(() => {
      const f = document.getElementById("moveForm");
      return ["f", "destId", "rel"].map((n) => f.elements[n].value).join(" ");
    });
    await Promise.all([page.waitForNavigation(), page.click("#moveOk")]);
    values.instancesAfter = await texts("#instanceList tr");

    // The copy page's finder asks once typing pauses; the copy lands below the item.
    await open("/item/" + pump + "/copy/∋?y=a");
    await page.fill("#copyFind", "insulation");
    await page.locator("#copySrc option").first().waitFor({ state: "attached" });
    values.found = await texts("#copySrc option");
    await page.selectOption("#copySrc", { index: 0 });
    await page.fill("#copyPrefix", "Pump:");
    values.preview = await page.inputValue("#copyPreview");
    await Promise.all([page.waitForNavigation(), page.click("#copyForm button[type=submit]")]);
    await open("/item/" + pump + "/comps");
    values.compActions = await texts("#compActions td:first-child");

    await page.goto(at("/item/s/feedpump"));
    await page.waitForURL(at("/item/" + pump));
    values.byPath = (await page.textContent("#itemTitle")).trim();
    await page.goto(at("/item/0123456789abcdef"));
    await page.waitForURL(/\/notfound/);
    values.notFound = (await page.textContent("body")).trim();
  },
  // The add, edit and administration forms as a user fills them in: an object, an action
  // with dates and risk inputs, an event, a document, a reference and a signature; the
  // relation reversal; tags cleared; the edit lock seen by a second user made through the
  // user form, who gets no user administration and is deleted at the end.
  async formsInBrowser({ page, context, at, args, values }) {
    await login(page, at, args.user, args.password);
    const idOf = async (title) => {
      const r = await page.request.get(at("/search_csv.txt?q=" + encodeURIComponent(title)));
      const line = (await r.text()).split("\n").find((l) => (l.split("|---|")[1] || "").startsWith(title + " ("));
      if (!line) throw new Error("not saved: " + title);
      return line.split("|---|")[0];
    };
    const texts = async (selector) => (await page.locator(selector).allInnerTexts()).map((t) => t.trim());
    const save = async () => {
      await Promise.all([page.waitForNavigation(), page.click("#saveButton")]);
      return here(page);
    };
    const addForm = async (path, title) => {
      await page.goto(at(path));
      if (title !== undefined) await page.fill("#x1", title);
    };

    await addForm("/add/" + args.root + "/object", "Gear box");
    values.objectLanded = await save();
    const gear = await idOf("Gear box");
    await addForm("/add/" + gear + "/object?link=∈", "Plant");
    await save();
    const plant = await idOf("Plant");
    await page.goto(at("/item/" + plant + "/comps"));
    values.plantComps = await texts("#compObjects td:first-child");

    await addForm("/add/" + gear + "/action?link=*", "Check oil");
    await page.fill("#t0", "2026-01-05T08:00");
    await page.fill("#t1", "2026-01-09T17:00");
    await page.fill("#td", "3d");
    await page.fill("#progress", "40");
    await page.selectOption("#severity", { index: 2 });
    await page.fill("#prob", "HIGH");
    await page.fill("#detection", "LOW");
    values.actionLanded = await save();
    await page.goto(at("/item/" + gear + "/actions"));
    values.actions = await texts("#actionList td:first-child");

    await addForm("/add/" + gear + "/event?link=[", "Oil leak");
    values.eventLanded = await save();
    values.events = await texts("#eventList td:first-child");

    await addForm("/add/" + gear + "/doc?link=-", "Gear manual");
    await page.fill("#doc", "Use the right oil.");
    await save();
    await page.goto(at("/item/" + (await idOf("Gear manual"))));
    values.docText = (await page.textContent("#itemDoc")).trim();

    await page.goto(at("/add/" + gear + "/ref?link=≺"));
    await page.selectOption("#target", { label: "Plant" });
    values.refLanded = await save();

    await page.goto(at("/item/" + gear));
    const uid = (await page.getAttribute("a[title='This revision']", "href")).replace("/doc/", "");
    await page.goto(at("/add/" + uid + "/signature"));
    await page.fill("#doc", "Checked by admin");
    values.signLanded = await save();

    // Tags set through the selector, then all cleared.
    await page.goto(at("/edit/" + gear + "/object"));
    await page.evaluate(() => { const t = document.getElementById("tags").tomselect; t.addItem("class"); t.addItem("reference"); });
    await save();
    values.tagsSet = (await page.textContent("#itemFooter")).includes("reference");
    await page.goto(at("/edit/" + gear + "/object"));
    await page.evaluate(() => document.getElementById("tags").tomselect.clear());
    await save();
    values.tagsCleared = !(await page.textContent("#itemFooter")).includes("Tags:");

    // A second user through the user form.
    await page.goto(at("/admin/users/add"));
    await page.fill("#user", "erin");
    await page.fill("#name", "Erin");
    await page.fill("#password", "erins-secret");
    await page.fill("#acl", "engineer");
    await save();
    values.users = await texts("#userList td:first-child");
    const other = await context.browser().newContext();
    try {
      const second = await other.newPage();
      await login(second, at, "erin", "erins-secret");
      await second.goto(at("/admin/users"));
      values.secondAdmin = (await second.locator("#adminRefused").count()) + " " + (await second.locator("#userList").count());
      const action = await idOf("Check oil");
      await page.goto(at("/edit/" + action + "/action"));
      await second.goto(at("/edit/" + action + "/action"));
      values.lockNotice = (await second.textContent("#lockNotice")).trim();
      await page.fill("#x1", "Check oil level");
      await save();
      await second.goto(at("/edit/" + action + "/action"));
      values.lockAfterSave = await second.locator("#lockNotice").count();

      await page.goto(at("/admin/users"));
      await page.click("#userList a.delUser[data-user='erin']");
      await page.locator("#delUserDialog.show").waitFor();
      values.delDialog = (await page.textContent("#delUserDialog .modal-body")).trim();
      await Promise.all([page.waitForNavigation(), page.click("#delUserButton")]);
      values.usersAfter = await texts("#userList td:first-child");
      // The deleted user's browser is logged in no more.
      await second.goto(at("/item/1"));
      values.deletedUserAt = new URL(second.url()).pathname;
    } finally {
      await other.close();
    }
  },
  // Refused posts as the person who posted sees them, with hostile values typed and hostile
  // values saved by another session meanwhile. args.edits: edit pages {page, typed, theirs}
  // (selector to value) that this user opens, another session (args.other) then saves with
  // theirs, and this user saves with typed: the conflict's answer. args.refusals: forms
  // {page, typed, cause} whose typed values are refused. For each answer values.outcomes
  // holds its cause, notice, the values of the form that posts them again and the current
  // values beside them as the browser reads them, and what ran; then "Save again".
  // args.locked: an edit page the other session holds; values.lockedFields tells whether its
  // fields are disabled here.
  async hostileOutcomes({ page, context, at, args, values }) {
    await watchInjected(context);
    await login(page, at, args.user, args.password);
    const outcome = async (typed) => {
      const o = { cause: await page.getAttribute("#postOutcome", "data-cause"), notice: (await page.textContent("#postOutcome")).trim(), kept: {}, current: {} };
      for (const selector of Object.keys(typed)) {
        const name = "obj." + selector.slice(1);
        o.kept[selector] = await page.inputValue("#retryForm [name='" + name + "']");
        const current = page.locator("#retryForm .current[data-field='" + name + "']");
        if (await current.count()) o.current[selector] = (await current.textContent()).replace(/^Current: /, "");
      }
      o.injected = await injected(page);
      await Promise.all([page.waitForNavigation(), page.click("#retryButton")]);
      o.again = await page.getAttribute("#postOutcome", "data-ok");
      o.afterInjected = await injected(page);
      return o;
    };
    const fillAndSave = async (p, typed) => {
      for (const [selector, value] of Object.entries(typed)) await p.fill(selector, value);
      await Promise.all([p.waitForNavigation(), p.click("#saveButton")]);
    };
    values.outcomes = [];
    const other = await context.browser().newContext();
    try {
      const second = await other.newPage();
      await login(second, at, args.other.user, args.other.password);
      for (const edit of args.edits) {
        await page.goto(at(edit.page));
        await second.goto(at(edit.page));
        await fillAndSave(second, edit.theirs);
        await fillAndSave(page, edit.typed);
        values.outcomes.push(Object.assign({ page: edit.page }, await outcome(edit.typed)));
      }
      await second.goto(at(args.locked));
      await page.goto(at(args.locked));
      values.lockNotice = (await page.textContent("#lockNotice")).trim();
      values.lockedFields = await page.locator("#x1").isDisabled();
    } finally {
      await other.close();
    }
    for (const refusal of args.refusals) {
      await page.goto(at(refusal.page));
      await fillAndSave(page, refusal.typed);
      values.outcomes.push(Object.assign({ page: refusal.page }, await outcome(refusal.typed)));
    }
  },
};
