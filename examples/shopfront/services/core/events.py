from services.api.schemas import OrderCreatedPayload


class EventBus:
    def __init__(self):
        self.sent = []

    def publish_order_created(self, order):
        self.sent.append(OrderCreatedPayload(order_id=order.id, total=order.total))
