import { ApiClient } from "../api/client";
import { IOrder } from "../types";

export class OrderStore {
  orders: IOrder[] = [];

  constructor(private readonly client: ApiClient) {}

  async load(customerId: number): Promise<void> {
    this.orders = await this.client.fetchOrders(customerId);
  }
}

export function useOrders(store: OrderStore): IOrder[] {
  return store.orders;
}
