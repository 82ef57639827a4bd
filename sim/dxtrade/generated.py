"""Generated order histories: an account's `generated_history` turned into past orders of the platform's own
shape (legs, the instrument object, epoch-millisecond times), so that a year of trading needs no scenario
file of its own size.

Every value is a plain function of the order's index, so a test can work out any record it checks:

    index i (0-based), count n, start s, step t (milliseconds)
    orderId = orderChainId = first_id + i     symbol = SYMBOLS[i % 10]
    type    = LIMIT when i is even, else MARKET        status = STATUSES[i % 5]
    size    = (i % 50 + 1) * 10; quantity = -size when i % 3 == 2 (a sale), else size
    price   = (200 + i * 7919 % 89800) / 100 (limitPrice, averagePrice and the leg's price)
    createdTime = s + i * t;  modifiedTime = lastFillTime = createdTime + 1500
"""

SYMBOLS = ["AAPL", "MSFT", "NVDA", "AMZN", "TSLA", "META", "GOOGL", "AMD", "SPY", "QQQ"]
STATUSES = ["COMPLETED", "CANCELED", "REJECTED", "EXPIRED", "WORKING"]


def order(i: int, account: str, first_id: int, start: int, step: int) -> dict:
    symbol = SYMBOLS[i % 10]
    size = (i % 50 + 1) * 10
    quantity = -size if i % 3 == 2 else size
    price = round((200 + i * 7919 % 89800) / 100, 2)
    created = start + i * step
    order_id = first_id + i
    return {
        "account": account, "orderId": order_id, "orderCode": f"OC-{order_id}", "version": i % 6 + 1,
        "clientOrderId": f"web-{100000 + i * 37 % 900000}", "actionCode": "NEW", "legCount": 1,
        "type": "LIMIT" if i % 2 == 0 else "MARKET", "status": STATUSES[i % 5], "finalStatus": True,
        "legs": [{"instrument": symbol, "positionEffect": "OPENING", "price": price, "legRatio": 1,
                  "quantity": size, "filledQuantity": size, "remainingQuantity": 0, "averagePrice": price}],
        "orderChainId": order_id, "quantity": quantity, "limitPrice": price, "averagePrice": price,
        "filledQuantity": size, "remainingQuantity": 0, "timeInForce": "DAY",
        "instruments": {symbol: {"id": 1000 + i % 10, "type": "STOCK"}},
        "createdTime": created, "modifiedTime": created + 1500, "lastFillTime": created + 1500,
    }


def history(plan, account_code: str) -> list:
    """The orders a `generated_history` object asks for: {"count": n, "start": epoch ms, "step_ms": t,
    "first_id": id}; none when the account has no such object."""
    if not plan:
        return []
    count = int(plan["count"])
    start = int(plan["start"])
    step = int(plan.get("step_ms", 600000))
    first_id = int(plan.get("first_id", 80000000))
    return [order(i, account_code, first_id, start, step) for i in range(count)]
