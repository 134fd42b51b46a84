from services.core.events import EventBus
from services.core.order_service import OrderService
from services.storage.db import Database
from services.storage.repository import OrderRepository


def test_place_order_publishes_event():
    bus = EventBus()
    service = OrderService(OrderRepository(Database("sqlite://")), bus)
    service.place_order(7, ["book"])
    assert len(bus.sent) == 1
