from services.storage.repository import UserRepository


class UserService:
    def __init__(self, repository: UserRepository):
        self.repository = repository

    def find_user(self, user_id: int):
        return self.repository.get(user_id)
