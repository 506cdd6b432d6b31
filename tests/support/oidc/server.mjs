// A real OpenID Connect provider for the sign-in tests: oidc-provider on 127.0.0.1 with a port
// the system chooses, the issuer path /realms/brisko and the routes the desktop app uses.
//
// It prints one line, "listening <port>", once it accepts requests. Besides the provider's own
// routes it serves:
//   GET  /realms/brisko/interaction/<uid>        signs the test person in and grants the scopes
//   POST /realms/brisko/protocol/openid-connect/logout   client_id + refresh_token: ends the grant
//   POST /__test/browse                          body: an authorization URL; plays the browser
//                                                (cookies, redirects) up to the app's callback,
//                                                fetches that too and answers with JSON
//   POST /__test/revoke                          body: a refresh token; ends its grant
import http from "node:http";
import Provider from "oidc-provider";

const prefix = "/realms/brisko";
const personId = "person-1";

const server = http.createServer();
await new Promise((resolve) => {
  server.listen(0, "127.0.0.1", resolve);
});
const { port } = server.address();
const origin = `http://127.0.0.1:${port}`;
const issuer = `${origin}${prefix}`;

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: "brisko-desktop",
      application_type: "native",
      token_endpoint_auth_method: "none",
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
      // Native clients match loopback redirects on any port.
      redirect_uris: ["http://127.0.0.1/callback"],
    },
  ],
  routes: {
    authorization: "/protocol/openid-connect/auth",
    token: "/protocol/openid-connect/token",
    revocation: "/protocol/openid-connect/revoke",
    end_session: "/protocol/openid-connect/end-session",
    jwks: "/protocol/openid-connect/certs",
    userinfo: "/protocol/openid-connect/userinfo",
  },
  features: {
    devInteractions: { enabled: false },
    revocation: { enabled: true },
  },
  pkce: { required: () => true },
  // The app asks for "openid email profile" and still keeps a session.
  issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed("refresh_token"),
  interactions: { url: (_ctx, pending) => `${prefix}/interaction/${pending.uid}` },
  findAccount: async (_ctx, id) => ({
    accountId: id,
    claims: async () => ({ sub: id, email: "ada@example.com", name: "Ada Lovelace" }),
  }),
  cookies: { keys: ["brisko-test-cookie-key"] },
  ttl: { AccessToken: 600, RefreshToken: 86400, Grant: 86400, Session: 86400, Interaction: 600 },
});
// Quieter logs: the tests print what matters to them.
provider.on("server_error", (_ctx, err) => console.error("provider error:", err));

const callback = provider.callback();

function readBody(req) {
  return new Promise((resolve, reject) => {
    let data = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => {
      data += chunk;
    });
    req.on("end", () => resolve(data));
    req.on("error", reject);
  });
}

async function endGrantOf(refreshToken) {
  const token = await provider.RefreshToken.find(refreshToken);
  if (!token) return false;
  const { grantId } = token;
  for (const model of [provider.AccessToken, provider.RefreshToken, provider.AuthorizationCode]) {
    await model.revokeByGrantId(grantId);
  }
  const grant = await provider.Grant.find(grantId);
  if (grant) await grant.destroy();
  return true;
}

async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const { prompt, params, session } = details;
  if (prompt.name === "login") {
    await provider.interactionFinished(
      req,
      res,
      { login: { accountId: personId } },
      { mergeWithLastSubmission: false },
    );
    return;
  }
  const grant = details.grantId
    ? await provider.Grant.find(details.grantId)
    : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
  const missing = prompt.details;
  if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(" "));
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  if (missing.missingResourceScopes) {
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes)) {
      grant.addResourceScope(indicator, scopes.join(" "));
    }
  }
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
}

// A small browser: keeps cookies per run, follows the provider's redirects, and stops at the
// first address outside the provider, which it fetches once (the app's loopback callback).
async function browse(url) {
  const jar = new Map();
  const steps = [];
  for (let hop = 0; hop < 20; hop += 1) {
    const target = new URL(url);
    if (target.origin !== origin) {
      if (target.protocol !== "http:") return { final: url, steps };
      const answer = await fetch(url, { redirect: "manual" });
      return { final: url, status: answer.status, body: await answer.text(), steps };
    }
    const cookie = [...jar].map(([k, v]) => `${k}=${v}`).join("; ");
    const answer = await fetch(url, { redirect: "manual", headers: cookie ? { cookie } : {} });
    for (const line of answer.headers.getSetCookie()) {
      const [pair] = line.split(";");
      const at = pair.indexOf("=");
      jar.set(pair.slice(0, at).trim(), pair.slice(at + 1).trim());
    }
    steps.push(answer.status);
    const location = answer.headers.get("location");
    if (!location) return { stuck: url, status: answer.status, body: await answer.text(), steps };
    url = new URL(location, url).href;
  }
  return { stuck: url, steps };
}

server.on("request", async (req, res) => {
  try {
    const path = req.url.split("?")[0];
    if (req.method === "POST" && path === "/__test/browse") {
      const result = await browse((await readBody(req)).trim());
      res.setHeader("content-type", "application/json");
      res.end(JSON.stringify(result));
      return;
    }
    if (req.method === "POST" && path === "/__test/revoke") {
      const ended = await endGrantOf((await readBody(req)).trim());
      res.statusCode = ended ? 204 : 404;
      res.end();
      return;
    }
    if (!path.startsWith(prefix)) {
      res.statusCode = 404;
      res.end();
      return;
    }
    if (req.method === "POST" && path === `${prefix}/protocol/openid-connect/logout`) {
      const form = new URLSearchParams(await readBody(req));
      if (form.get("client_id") !== "brisko-desktop") {
        res.statusCode = 400;
        res.end();
        return;
      }
      await endGrantOf(form.get("refresh_token") ?? "");
      res.statusCode = 204;
      res.end();
      return;
    }
    if (req.method === "GET" && path.startsWith(`${prefix}/interaction/`)) {
      await interaction(req, res);
      return;
    }
    // The provider routes below the issuer's path, as when mounted there.
    req.originalUrl = req.url;
    req.url = req.url.slice(prefix.length) || "/";
    callback(req, res);
  } catch (err) {
    console.error("test provider:", err);
    if (!res.headersSent) res.statusCode = 500;
    res.end();
  }
});

process.stdout.write(`listening ${port}\n`);
// Ends with the test: standard input closing is the signal.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
