import { IUser } from "../types";

export function UserBadge({ user }: { user: IUser }) {
  return <span className="badge">{user.name}</span>;
}
