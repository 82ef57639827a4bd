// Drives the simulated TWS with an independent, third-party TWS API client (@stoqey/ib): connects, reads the
// managed accounts, positions, all open orders, the account summary, P&L, matching symbols and contract
// details, snapshot market data (live, then delayed after the live request's refusal), places a what-if order
// and reads its margin and commission figures, places a limit order and cancels it. Then, on a second
// simulator whose market moves, subscribes to SMART depth and to tick-by-tick prints, builds the book from
// the level operations and checks it and the prints, has a depth request without a subscription refused,
// and cancels both streams. Prints one JSON line with what it saw and exits 0 when every answer decoded to
// the values of the scenario, 1 otherwise.
//
//   node check.js <port> <scenario.json> <port of the moving market>

"use strict";
const fs = require("fs");
const { IBApi, EventName, SecType, OrderAction, OrderType, MarketDataType } = require("@stoqey/ib");

const port = Number(process.argv[2]);
const marketPort = Number(process.argv[4]);
const scenario = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const problems = [];
const seen = { accounts: [], positions: [], openOrders: [], statuses: [], summary: [], pnl: [], symbols: [], details: [], errors: [],
               ticks: {}, dataTypes: {}, whatIf: [] };

function expect(cond, what) {
  if (!cond) problems.push(what);
}

function finish() {
  ib.disconnect();
  console.log(JSON.stringify({ ok: problems.length === 0, problems, seen }));
  process.exit(problems.length === 0 ? 0 : 1);
}

const ib = new IBApi({ host: "127.0.0.1", port, clientId: 4242 });
const timer = setTimeout(() => { problems.push("timed out at step " + step); finish(); }, 30000);

let step = "connect";
let nextId = null;
const waiters = {};
function waitFor(name) { return new Promise((resolve) => { waiters[name] = resolve; }); }
function done(name, value) { if (waiters[name]) { const w = waiters[name]; delete waiters[name]; w(value); } }

ib.on(EventName.error, (err, code, reqId) => {
  seen.errors.push({ code, reqId, message: String(err && err.message ? err.message : err) });
  if (code === 202) done("cancelled", code);
  if (code === 354) done("refused" + reqId, code);
});
function tick(reqId, key, value) { (seen.ticks[reqId] = seen.ticks[reqId] || {})[key] = value; }
ib.on(EventName.tickPrice, (reqId, field, value) => tick(reqId, "p" + field, value));
ib.on(EventName.tickSize, (reqId, field, value) => tick(reqId, "s" + field, Number(value)));
ib.on(EventName.tickString, (reqId, field, value) => tick(reqId, "t" + field, value));
ib.on(EventName.marketDataType, (reqId, type) => { seen.dataTypes[reqId] = type; });
ib.on(EventName.tickSnapshotEnd, (reqId) => done("snapshot" + reqId));
ib.on(EventName.managedAccounts, (list) => { seen.accounts = list.split(","); done("accounts"); });
ib.on(EventName.nextValidId, (id) => { nextId = id; done("nextId"); });
ib.on(EventName.position, (account, contract, pos, avgCost) => {
  seen.positions.push({ account, conId: contract.conId, symbol: contract.symbol, pos: Number(pos), avgCost });
});
ib.on(EventName.positionEnd, () => done("positionEnd"));
ib.on(EventName.openOrder, (orderId, contract, order, state) => {
  if (order.whatIf) {
    seen.whatIf.push({ orderId, initMarginChange: state.initMarginChange, initMarginAfter: state.initMarginAfter,
      maintMarginChange: state.maintMarginChange, commission: state.commission,
      commissionCurrency: state.commissionCurrency });
    if (state.initMarginChange !== undefined && state.initMarginChange < 1e300) done("whatIf");
    return;
  }
  seen.openOrders.push({ orderId, symbol: contract.symbol, action: order.action, qty: Number(order.totalQuantity),
    type: order.orderType, lmt: order.lmtPrice, tif: order.tif, account: order.account, status: state.status,
    permId: order.permId, clientId: order.clientId });
});
ib.on(EventName.orderStatus, (orderId, status, filled, remaining) => {
  seen.statuses.push({ orderId, status, filled: Number(filled), remaining: Number(remaining) });
});
ib.on(EventName.openOrderEnd, () => done("openOrderEnd"));
ib.on(EventName.accountSummary, (reqId, account, tag, value, currency) => {
  seen.summary.push({ account, tag, value, currency });
});
ib.on(EventName.accountSummaryEnd, () => done("summaryEnd"));
ib.on(EventName.pnl, (reqId, daily, unrealized, realized) => {
  seen.pnl.push({ daily, unrealized, realized });
  done("pnl");
});
ib.on(EventName.symbolSamples, (reqId, descriptions) => {
  seen.symbols = descriptions.map((d) => ({ conId: d.contract.conId, symbol: d.contract.symbol,
    description: d.contract.description, derivatives: d.derivativeSecTypes }));
  done("symbols");
});
ib.on(EventName.contractDetails, (reqId, d) => {
  seen.details.push({ conId: d.contract.conId, longName: d.longName, minTick: d.minTick,
    tradingHours: d.tradingHours, stockType: d.stockType });
});
ib.on(EventName.contractDetailsEnd, () => done("detailsEnd"));

async function run() {
  const accounts = waitFor("accounts");
  const id = waitFor("nextId");
  ib.connect();
  await accounts;
  await id;
  expect(JSON.stringify(seen.accounts) === JSON.stringify(scenario.managed_accounts), "managed accounts");
  expect(nextId === scenario.next_valid_id, "next valid id " + nextId);

  step = "positions";
  let end = waitFor("positionEnd");
  ib.reqPositions();
  await end;
  ib.cancelPositions();
  expect(seen.positions.length === scenario.positions.length, "position count");
  scenario.positions.forEach((p, i) => {
    const s = seen.positions[i] || {};
    expect(s.account === p.account && s.conId === p.conId && s.symbol === p.symbol &&
           s.pos === Number(p.position) && s.avgCost === p.avgCost, "position " + i);
  });

  step = "open orders";
  end = waitFor("openOrderEnd");
  ib.reqAllOpenOrders();
  await end;
  expect(seen.openOrders.length === scenario.open_orders.length, "open order count");
  scenario.open_orders.forEach((o, i) => {
    const s = seen.openOrders[i] || {};
    expect(s.orderId === o.orderId && s.symbol === o.symbol && s.action === o.action &&
           s.qty === Number(o.totalQuantity) && s.type === o.orderType && s.tif === o.tif &&
           s.account === o.account && s.status === o.status, "open order " + i);
  });
  expect(seen.statuses.length === scenario.open_orders.length, "order status count");

  step = "account summary";
  end = waitFor("summaryEnd");
  ib.reqAccountSummary(9001, "All", "NetLiquidation,TotalCashValue,AccountType,BuyingPower,AvailableFunds,$LEDGER:ALL");
  await end;
  ib.cancelAccountSummary(9001);
  expect(seen.summary.length > 0, "account summary rows");
  for (const r of seen.summary) {
    expect(scenario.account_summary.some((x) => x.account === r.account && x.tag === r.tag &&
                                          x.value === r.value && x.currency === r.currency),
           "summary row " + JSON.stringify(r));
  }

  step = "pnl";
  const account = scenario.managed_accounts[0];
  const pnl = waitFor("pnl");
  ib.reqPnL(9002, account, "");
  await pnl;
  ib.cancelPnL(9002);
  const want = scenario.pnl[account];
  expect(seen.pnl[0].daily === want.daily && seen.pnl[0].realized === want.realized, "pnl values");

  step = "symbols";
  const syms = waitFor("symbols");
  ib.reqMatchingSymbols(9003, "APPLE");
  await syms;
  expect(seen.symbols.length === 2 && seen.symbols[0].symbol === "AAPL" && seen.symbols[0].description === "APPLE INC",
         "matching symbols");

  step = "contract details";
  end = waitFor("detailsEnd");
  ib.reqContractDetails(9004, { symbol: "AAPL", secType: SecType.STK, exchange: "SMART", currency: "USD" });
  await end;
  expect(seen.details.length === 1 && seen.details[0].conId === 265598 && seen.details[0].minTick === 0.01 &&
         seen.details[0].longName === "APPLE INC" && seen.details[0].stockType === "COMMON", "contract details");

  step = "live market data";
  const aapl = { symbol: "AAPL", secType: SecType.STK, exchange: "SMART", currency: "USD" };
  const tsla = { symbol: "TSLA", secType: SecType.STK, exchange: "SMART", currency: "USD" };
  let snap = waitFor("snapshot9005");
  ib.reqMktData(9005, aapl, "", true, false);
  await snap;
  const live = seen.ticks[9005] || {};
  const md = scenario.market_data;
  expect(seen.dataTypes[9005] === 1 && live.p1 === md.AAPL.bid && live.p2 === md.AAPL.ask &&
         live.p4 === md.AAPL.last && live.s0 === md.AAPL.bidSize && live.s8 === md.AAPL.volume &&
         live.t45 === md.AAPL.lastTime, "live ticks " + JSON.stringify(live));

  step = "delayed market data";
  const refused = waitFor("refused9006");
  ib.reqMktData(9006, tsla, "", true, false);
  await refused;
  ib.reqMarketDataType(MarketDataType.DELAYED);
  snap = waitFor("snapshot9007");
  ib.reqMktData(9007, tsla, "", true, false);
  await snap;
  const delayed = seen.ticks[9007] || {};
  expect(seen.dataTypes[9007] === 3 && delayed.p66 === md.TSLA.bid && delayed.p67 === md.TSLA.ask &&
         delayed.p68 === md.TSLA.last && delayed.s74 === md.TSLA.volume && delayed.t88 === md.TSLA.lastTime,
         "delayed ticks " + JSON.stringify(delayed));
  expect(seen.errors.some((e) => e.code === 10167 && e.reqId === 9007), "notice 10167 before delayed data");

  step = "what-if order";
  const whatIfId = nextId;
  const whatIf = waitFor("whatIf");
  ib.placeOrder(whatIfId, aapl, { action: OrderAction.BUY, orderType: OrderType.LMT, totalQuantity: 10, lmtPrice: 150,
                                 tif: "DAY", account, transmit: true, whatIf: true });
  await whatIf;
  const figures = seen.whatIf[seen.whatIf.length - 1];
  expect(figures.orderId === whatIfId && figures.initMarginChange === 375 && figures.initMarginAfter === 20375 &&
         figures.maintMarginChange === 300 && figures.commission === 1 && figures.commissionCurrency === "USD",
         "what-if figures " + JSON.stringify(figures));

  step = "place and cancel";
  const orderId = nextId + 1;
  const before = seen.openOrders.length;
  ib.placeOrder(orderId, { symbol: "AAPL", secType: SecType.STK, exchange: "SMART", currency: "USD" },
                { action: OrderAction.BUY, orderType: OrderType.LMT, totalQuantity: 3, lmtPrice: 140.5, tif: "DAY",
                  account, transmit: true });
  const cancelled = waitFor("cancelled");
  setTimeout(() => ib.cancelOrder(orderId), 300);
  await cancelled;
  const mine = seen.openOrders.slice(before).filter((o) => o.orderId === orderId);
  expect(mine.length >= 2 && mine[0].lmt === 140.5 && mine[0].qty === 3 && mine[0].clientId === 4242, "placed order echo");
  const statuses = seen.statuses.filter((s) => s.orderId === orderId).map((s) => s.status);
  expect(statuses.includes("Submitted") && statuses.includes("Cancelled"), "order statuses " + statuses.join(","));
  const expected = (e) => e.code === 202 || (e.code === 354 && e.reqId === 9006) || (e.code === 10167 && e.reqId === 9007);
  expect(!seen.errors.some((e) => !expected(e) && e.code < 2100), "no errors: " + JSON.stringify(seen.errors));

  step = "what-if left no order";
  const before2 = seen.openOrders.length;
  end = waitFor("openOrderEnd");
  ib.reqAllOpenOrders();
  await end;
  expect(!seen.openOrders.slice(before2).some((o) => o.orderId === whatIfId), "what-if order in the book");

  await movingMarket();
  clearTimeout(timer);
  finish();
}

// Depth and tick-by-tick data from the simulator whose market moves.
function movingMarket() {
  step = "moving market: connect";
  const mk = new IBApi({ host: "127.0.0.1", port: marketPort, clientId: 4243 });
  const book = { 0: [], 1: [] };  // side 0 ask, 1 bid, best first
  const prints = [];
  const errors = [];
  let depthOps = 0;
  let afterCancel = 0;
  let cancelled = false;  // the cancels are sent
  let taken = false;      // ... and the simulator has read them
  return new Promise((resolve) => {
    const end = () => {
      seen.market = { depthOps, prints: prints.slice(0, 5), book, errors, afterCancel };
      mk.disconnect();
      resolve();
    };
    mk.on(EventName.error, (err, code, reqId) => {
      errors.push({ code, reqId });
      if (code === 354 && reqId === 9103) {
        step = "moving market: cancels";
        mk.cancelMktDepth(9101, true);
        mk.cancelTickByTickData(9102);
        cancelled = true;
        // The simulator answers requests in order: once these ids arrive, the cancels were taken.
        mk.reqIds(1);
      }
    });
    mk.on(EventName.nextValidId, () => {
      if (!cancelled) {
        step = "moving market: subscribe";
        mk.reqMktDepth(9101, { symbol: "AAPL", secType: SecType.STK, exchange: "SMART", currency: "USD" }, 5, true, []);
        mk.reqTickByTickData(9102, { symbol: "AAPL", secType: SecType.STK, exchange: "SMART", currency: "USD" },
                             "AllLast", 0, false);
        return;
      }
      taken = true;
      setTimeout(() => {
        expect(afterCancel === 0, afterCancel + " updates after the cancels");
        end();
      }, 500);
    });
    mk.on(EventName.updateMktDepthL2, (reqId, position, marketMaker, operation, side, price, size, isSmartDepth) => {
      if (taken) afterCancel++;
      if (cancelled) return;
      depthOps++;
      const rows = book[side];
      if (operation === 0) rows.splice(position, 0, { price, size, marketMaker });
      else if (operation === 1) rows[position] = { price, size, marketMaker };
      else rows.splice(position, 1);
      expect(isSmartDepth === true || isSmartDepth === undefined, "SMART depth flag");
      expect(operation === 2 || marketMaker !== "", "a row without its exchange");
    });
    mk.on(EventName.tickByTickAllLast, (reqId, tickType, time, price, size, attrib, exchange) => {
      if (taken) afterCancel++;
      if (cancelled) return;
      prints.push({ tickType, time, price, size, exchange });
      if (prints.length === 20) {
        step = "moving market: book and prints";
        const bids = book[1].map((r) => r.price);
        const asks = book[0].map((r) => r.price);
        expect(bids.length === 5 && asks.length === 5, "book rows " + bids.length + "/" + asks.length);
        expect(bids.every((p, i) => i === 0 || p < bids[i - 1]) && asks.every((p, i) => i === 0 || p > asks[i - 1]) &&
               bids[0] < asks[0], "book order " + JSON.stringify({ bids, asks }));
        expect(depthOps > 10, "depth operations " + depthOps);
        expect(prints.every((t) => t.tickType === 2 && t.price > 0 && t.size > 0 && t.exchange !== "" && Number(t.time) > 0),
               "prints " + JSON.stringify(prints.slice(0, 3)));
        step = "moving market: refused depth";
        mk.reqMktDepth(9103, { symbol: "TSLA", secType: SecType.STK, exchange: "SMART", currency: "USD" }, 5, true, []);
      }
    });
    mk.connect();
  });
}

run().catch((e) => { problems.push("exception: " + e.stack); finish(); });
