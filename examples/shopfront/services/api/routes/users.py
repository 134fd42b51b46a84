from fastapi import APIRouter

from services.core.user_service import UserService

router = APIRouter(prefix="/users")


class UserController:
    def __init__(self, service: UserService):
        self.service = service

    def get_user(self, user_id: int):
        return self.service.find_user(user_id)
