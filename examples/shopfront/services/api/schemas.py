from pydantic import BaseModel


class OrderRequest(BaseModel):
    customer_id: int
    items: list[str]


class OrderCreatedPayload(BaseModel):
    order_id: int
    total: float
