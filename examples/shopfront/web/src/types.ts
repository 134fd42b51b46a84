export type OrderId = number;

export interface IOrder {
  id: OrderId;
  total: number;
}

export interface IUser {
  id: number;
  name: string;
}
