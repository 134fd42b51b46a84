from services.core.events import EventBus
from services.core.pricing import PriceCalculator
from services.storage.repository import OrderRepository


class OrderService:
    def __init__(self, repository: OrderRepository, bus: EventBus):
        self.repository = repository
        self.bus = bus
        self.prices = PriceCalculator()

    def orders_of(self, customer_id: int):
        return self.repository.by_customer(customer_id)

    def place_order(self, customer_id: int, items: list[str]):
        total = self.prices.total(items)
        order = self.repository.save(customer_id, items, total)
        self.bus.publish_order_created(order)
        return order
