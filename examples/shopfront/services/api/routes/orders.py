from fastapi import APIRouter

from services.api.schemas import OrderRequest
from services.core.order_service import OrderService

router = APIRouter(prefix="/orders")


class OrderController:
    def __init__(self, service: OrderService):
        self.service = service

    def list_orders(self, customer_id: int):
        return self.service.orders_of(customer_id)

    def create_order(self, request: OrderRequest):
        return self.service.place_order(request.customer_id, request.items)
