from services.api.routes.users import UserController


class FakeUsers:
    def find_user(self, user_id):
        return {"id": user_id}


def test_get_user():
    assert UserController(FakeUsers()).get_user(3) == {"id": 3}
