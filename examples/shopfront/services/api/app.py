from fastapi import FastAPI

from services.api.routes import orders, users


def create_app() -> FastAPI:
    app = FastAPI(title="shopfront")
    app.include_router(orders.router)
    app.include_router(users.router)
    return app
