import { ViewPlaceholder } from '../../shared/ViewPlaceholder';

export function TrafficView() {
  return <ViewPlaceholder title="Traffic" />;
}
