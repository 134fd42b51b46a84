VAT_RATE = 0.2


class PriceCalculator:
    def total(self, items: list[str]) -> float:
        net = sum(price_of(item) for item in items)
        return round(net * (1 + VAT_RATE), 2)


def price_of(item: str) -> float:
    return 9.99 if item else 0.0


def legacy_discount(total: float) -> float:
    return total * 0.95
