from services.storage.db import Database
from services.storage.models import Order, User


class BaseRepository:
    def __init__(self, db: Database):
        self.db = db


class OrderRepository(BaseRepository):
    def by_customer(self, customer_id: int) -> list[Order]:
        return self.db.select("orders", customer_id=customer_id)

    def save(self, customer_id: int, items: list[str], total: float) -> Order:
        return self.db.insert("orders", Order(0, customer_id, items, total))


class UserRepository(BaseRepository):
    def get(self, user_id: int) -> User:
        return self.db.select("users", id=user_id)[0]
