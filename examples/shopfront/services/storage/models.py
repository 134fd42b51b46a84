from dataclasses import dataclass


@dataclass
class Entity:
    id: int


@dataclass
class Order(Entity):
    customer_id: int
    items: list[str]
    total: float


@dataclass
class User(Entity):
    name: str
