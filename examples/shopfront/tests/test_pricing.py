from services.core.pricing import PriceCalculator


def test_total_adds_vat():
    assert PriceCalculator().total(["book"]) == 11.99
