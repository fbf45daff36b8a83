// The debug dashboard: one self-contained page on the hub's own machine
// that shows every synced account and the progress devices report.
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

namespace {

// Serves a fixed HTML page whose script does the work in the browser. On load and every two
// seconds tick fetches /debug/status, and render walks the users and their accounts and rebuilds
// the cards from scratch. Each card joins an account with the devices whose account field equals
// its email, sorted by device id. A failed fetch or render only changes the status text in the
// header, so the cards of the last good round stay on screen.
constexpr const char* kDebugPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="robots" content="noindex, nofollow">
<title>Kestiva Cloud Sync — debug</title>
<style>
body{margin:0;background:#111418;color:#d7dde4;font:13px/1.45 ui-monospace,SFMono-Regular,Menlo,monospace}
header{position:sticky;top:0;background:#181c22;border-bottom:1px solid #2a3038;padding:10px 16px;display:flex;gap:16px;align-items:baseline}
header b{letter-spacing:.08em}#status{color:#8b949e}
main{display:grid;grid-template-columns:repeat(auto-fill,minmax(420px,1fr));gap:12px;padding:16px}
.card{background:#181c22;border:1px solid #2a3038;border-radius:8px;padding:12px}
.head{display:flex;gap:8px;align-items:center;margin-bottom:8px}.head .addr{font-weight:bold;flex:1;overflow:hidden;text-overflow:ellipsis}
.pill{border-radius:10px;padding:1px 8px;font-size:12px}
.green{background:#1f3d2a;color:#5fd38d}.red{background:#432024;color:#ff7b7b}.blue{background:#1c2f45;color:#79b8ff}
.amber{background:#3f3318;color:#f2c14e}.grey{background:#2a2f36;color:#9aa4ae}
.row{display:flex;gap:8px}.row .k{color:#8b949e;width:110px;flex:none}
.err{color:#ff7b7b;margin-top:6px}.dev{margin-top:4px}.fresh{color:#5fd38d}.stale{color:#6e7681}
.amberText{color:#f2c14e}
</style></head><body>
<header><b>KESTIVA · Cloud Sync</b><span id="status">loading…</span></header>
<main id="cards"></main>
<script>
"use strict";
function esc(s){return String(s==null?"":s).replace(/&/g,"&amp;").replace(/</g,"&lt;").replace(/>/g,"&gt;");}
function age(ms,now){if(!ms)return "—";var s=Math.max(0,(now-ms)/1000);if(s<60)return Math.floor(s)+"s ago";
 if(s<3600)return Math.round(s/60)+"m ago";return Math.round(s/3600)+"h ago";}
function ms(v){if(!v)return 0;if(typeof v==="number")return v;var t=Date.parse(v);return isNaN(t)?0:t;}
function pushClass(s){return s==="live"?"green":s==="lapsed"?"red":"blue";}
function stateClass(s){switch(s){case "idle":case "push":return "green";case "poll":return "blue";
 case "connecting":case "starting":return "amber";case "error":case "auth_error":return "red";default:return "grey";}}
function row(k,v){return '<div class="row"><span class="k">'+esc(k)+'</span><span>'+v+'</span></div>';}
function card(a,clients,now){
 var st=String(a.sessionState||"starting").toLowerCase();var p=a.push;var h='<div class="card"><div class="head"><span class="addr">'+esc(a.email)+'</span>';
 if(p)h+='<span class="pill '+pushClass(p.state)+'">push '+esc(p.state)+'</span>';
 h+='<span class="pill '+stateClass(st)+'">'+esc(st)+'</span></div>';
 h+=row("messages","<b>"+esc(a.messages||0)+"</b> in "+esc(a.folders||0)+" folders");
 h+=row("newest",a.newestAt?esc(a.newestAt):"—");
 var b=a.backfillDays?esc(a.backfillDays)+" days":"—";
 if(a.backfillComplete)b+=" ✓ complete";else if(a.backfillError)b+=" ✗ stalled: "+esc(a.backfillError);else b+=" …in progress";
 h+=row("backfill",b);
 var w=esc(a.bodiesWarmed||0)+" this run, "+esc(a.bodiesPending||0)+" still missing";if(a.bodyWarmError)w+=" ✗ last error: "+esc(a.bodyWarmError);
 h+=row("bodies warmed",w);
 h+=row("feed cursor",esc(a.feedCursor||0));
 var rt;if(!p){rt=st==="push"?"IMAP IDLE":"polling (no push for this account)";}
 else{rt=(p.mechanism==="graph_subscription"?"Outlook push":"Gmail push")+" <b>"+esc(p.state)+"</b>";
  if(p.confirmedAt)rt+=" · confirmed "+age(ms(p.confirmedAt),now);
  if(p.expiresAt)rt+=" · expires "+esc(new Date(ms(p.expiresAt)).toLocaleString());}
 h+=row("real-time",rt);
 var pool="—";if(a.pool){pool=esc(a.pool.physSlotsInUse||0)+"/"+esc(a.pool.physSlotsTotal||0)+" conns";
  if(a.pool.rateLimitCount>0)pool+=' · <span class="amberText">throttled '+esc(a.pool.rateLimitCount)+'×</span>';
  if(a.pool.waiters>0)pool+=" · "+esc(a.pool.waiters)+" waiting";}
 h+=row("pool",pool);
 h+=row("reconciled",age(ms(a.lastReconciled),now));
 if(a.lastError)h+='<div class="err">'+esc(a.lastError)+'</div>';
 var mine=clients.filter(function(c){return c.account===a.email;}).sort(function(x,y){return x.deviceId<y.deviceId?-1:1;});
 if(!mine.length)h+='<div class="dev stale">no device pulling yet</div>';
 mine.forEach(function(c){var fresh=now-c.updatedAt<20000;h+='<div class="dev '+(fresh?"fresh":"stale")+'">'+esc(String(c.deviceId).slice(0,8))+
  " cursor "+esc(c.cursor)+" +"+esc(c.lastIngest)+" "+age(c.updatedAt,now)+"</div>";});
 return h+"</div>";}
function render(d){var now=d.now||Date.now();var cards=[];var users=(d.server&&d.server.users)||[];
 users.forEach(function(u){(u.accounts||[]).forEach(function(a){cards.push(card(a,d.clients||[],now));});});
 document.getElementById("cards").innerHTML=cards.length?cards.join(""):
  '<div class="card">No accounts syncing yet. Opt an account into cloud sync on a device, then call POST /standin/sync.</div>';}
function tick(){fetch("/debug/status",{cache:"no-store"}).then(function(r){if(!r.ok)throw new Error("HTTP "+r.status);return r.json();})
 .then(function(d){render(d);document.getElementById("status").textContent="updated "+new Date().toLocaleTimeString()+" · auto-refresh 2s";})
 .catch(function(e){document.getElementById("status").textContent="error: "+e.message;});}
tick();setInterval(tick,2000);
</script></body></html>
)html";

}  // namespace

// Reads nothing from the request, so every caller gets the same bytes and no account data is in
// them. What the page shows comes from its later calls to /debug/status, so a change to that
// answer's field names has to be matched in the script above.
void Server::debugPage(net::ServerRequest&, net::ResponseWriter& w) {
  // The page holds characters outside ASCII, such as dashes, dots and check marks, which would be
  // garbled if read in another encoding.
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The write result is dropped on purpose: the handler keeps no state that a broken connection
  // would leave half done.
  Ignore(w.Write(kDebugPage));
}

}  // namespace kestiva::server::api
