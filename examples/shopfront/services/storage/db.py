import os


class Database:
    def __init__(self, url: str = os.environ.get("DATABASE_URL", "")):
        self.url = url
        self.tables: dict[str, list] = {}

    def select(self, table: str, **where):
        rows = self.tables.get(table, [])
        return [row for row in rows if all(getattr(row, k) == v for k, v in where.items())]

    def insert(self, table: str, row):
        self.tables.setdefault(table, []).append(row)
        return row

    def vacuum(self):
        self.tables = {name: rows for name, rows in self.tables.items() if rows}


# Connection settings come from DATABASE_URL (see .env.example) and config/settings.yaml.
