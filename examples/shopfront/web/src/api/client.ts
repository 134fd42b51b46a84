import { IOrder, IUser } from "../types";

export class ApiClient {
  constructor(private readonly baseUrl: string) {}

  async fetchOrders(customerId: number): Promise<IOrder[]> {
    const response = await fetch(`${this.baseUrl}/orders?customer_id=${customerId}`);
    return response.json();
  }

  async fetchUser(userId: number): Promise<IUser> {
    const response = await fetch(`${this.baseUrl}/users/${userId}`);
    return response.json();
  }
}
